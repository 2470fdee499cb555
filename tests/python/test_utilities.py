import email.utils
import re
import threading
import time

from kestrun import _kestrun as k

IMF_FIXDATE = re.compile(rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov"
                         rb"|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


def test_http_date_is_the_current_imf_fixdate():
    before = time.time()
    value = k.http_date()
    after = time.time()
    assert len(value) == 29 and IMF_FIXDATE.match(value)
    stamp = email.utils.parsedate_to_datetime(value.decode()).timestamp()
    assert int(before) - 1 <= stamp <= after
    assert k.http_date.__module__ == k.__name__


def test_http_date_per_thread_clock_agrees_across_threads():
    values = []
    threads = [threading.Thread(target=lambda: values.append(k.http_date())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stamps = {email.utils.parsedate_to_datetime(v.decode()).timestamp() for v in values}
    assert max(stamps) - min(stamps) <= 1
