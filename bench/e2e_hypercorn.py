"""hypercorn's configuration for the end-to-end benchmark: its best single-process setting, with the
per-connection request cap (1000 by default) lifted so that no connection is closed mid-run."""

bind = ["127.0.0.1:8000"]
worker_class = "uvloop"
workers = 1
keep_alive_max_requests = 10**9
loglevel = "ERROR"
