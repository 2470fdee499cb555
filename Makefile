# kestrun: the targets the README and CI use. Every target honours PYTHON=/path/to/python3.
PYTHON ?= python3
# Absolute: CMake would resolve a relative interpreter path against its build folder.
PYTHON_EXE := $(abspath $(shell command -v $(PYTHON)))
PYTAG := $(shell $(PYTHON) -c "import sys,sysconfig; print(sys.implementation.cache_tag + ('t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))")
BUILD ?= build/$(PYTAG)
ASAN_BUILD ?= build/$(PYTAG)-asan
FUZZ_BUILD ?= build/fuzz
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
FUZZ_SECONDS ?= 60
# Prebuilt CPython 3.14 interpreters (regular and free-threaded); their targets skip when absent.
SHARED_PYTHON ?= ../shared/python

export PYTHONPATH := $(CURDIR)/python

.PHONY: build test test-engine test-python test-types test-interpreters test-314 test-ft test-ft-wheel test-interp test-wheel \
  wheels demo bench bench-scaling asan tsan fuzz deps deps-system deps-python clean

# Builds the extension in place: python/kestrun/_kestrun*.so
build:
	cmake -S . -B $(BUILD) $(GENERATOR) -DPython_EXECUTABLE=$(PYTHON_EXE) -DKESTRUN_TESTS=$(if $(WITH_TESTS),ON,OFF)
	cmake --build $(BUILD) -j $(JOBS) $(if $(WITH_TESTS),,-t _kestrun)
	@# Replace the module by rename, never in place: a running interpreter has the old file mapped.
	@for so in $(BUILD)/_kestrun*.so; do cp -f $$so python/kestrun/.$$(basename $$so).tmp && \
	  mv -f python/kestrun/.$$(basename $$so).tmp python/kestrun/$$(basename $$so); done

deps: deps-system deps-python

# System packages: GoogleTest, clang (fuzzing), curl, wrk and nghttp2's tools (real peers), Google Benchmark.
deps-system:
	@./tools/ensure-system-deps

deps-python:
	@$(PYTHON) -c "import pytest, hypothesis, h11, h2, hpack, hyperframe, httptools, aiohttp, uvicorn, hypercorn, trustme, uvloop, httpx, starlette, fastapi, gunicorn, mypy, websockets, wsproto, flask, django, watchfiles, dotenv, yaml, brotli, zstandard" 2>/dev/null || \
	  $(PYTHON) -m pip install -q -r requirements-dev.txt

# The suites run one after another: side by side on two cores, the peer tools' per-step timeouts
# (h2specd, hypercorn's start) were missed now and then.
test: deps
	$(MAKE) build WITH_TESTS=1
	$(MAKE) --no-print-directory test-engine test-python test-types
	$(MAKE) --no-print-directory test-interpreters

test-engine:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	$(PYTHON) -m pytest -q --basetemp=build/pytest-$(PYTAG) tests/python

# The stubs against the built module (signatures from its docstrings), and mypy over examples/.
test-types:
	MYPYPATH=python $(PYTHON) -m mypy.stubtest kestrun._kestrun --allowlist tests/stubtest-allowlist.txt \
	  --mypy-config-file pyproject.toml
	$(PYTHON) -m mypy

# The Python suite under CPython 3.14 and 3.14t as well, when their tarballs are there (CI has them);
# the engine suite does not depend on the interpreter, so `make test` has already run it.
# The free-threaded wheel is built from the sdist and tried there too (one wheel keeps CI short).
test-interpreters:
	@if [ -d "$(SHARED_PYTHON)" ]; then $(MAKE) --no-print-directory test-314 test-ft-wheel SKIP_ENGINE=1; \
	else echo "== skipped: Python 3.14 and 3.14t suites and wheel ($(SHARED_PYTHON) not found; set SHARED_PYTHON=)"; fi

# The free-threaded suite, then the wheel check that shares its interpreter.
test-ft-wheel:
	@$(MAKE) --no-print-directory test-ft
	@$(MAKE) --no-print-directory test-wheel

test-314:
	@$(MAKE) --no-print-directory test-interp FLAVOR=
# Free-threaded, with the GIL kept off (conftest fails the session if importing _kestrun would turn it on).
test-ft:
	@$(MAKE) --no-print-directory test-interp FLAVOR=t

# One interpreter: venv in build/venv-314$(FLAVOR), the extension built against it, the Python suite.
test-interp: deps-system
	@./tools/interp-venv "$(SHARED_PYTHON)" "$(FLAVOR)"
	$(MAKE) --no-print-directory build PYTHON=build/venv-314$(FLAVOR)/bin/python
	$(if $(SKIP_ENGINE),,$(MAKE) --no-print-directory build WITH_TESTS=1 && $(MAKE) --no-print-directory test-engine)
	@echo "== Python suite on $$(build/venv-314$(FLAVOR)/bin/python -c 'import sys; print(sys.version)')"
	$(if $(FLAVOR),PYTHON_GIL=0) build/venv-314$(FLAVOR)/bin/python -m pytest -q --basetemp=build/pytest-314$(FLAVOR) tests/python

# The sdist, then from it the cp314t wheel: contents and tag checked, installed in a fresh venv,
# `python -m kestrun --version` and the demo run from outside the source tree.
test-wheel: deps-system
	@./tools/interp-venv "$(SHARED_PYTHON)" t
	python3 tools/check_wheels.py build/dist build/venv-314t/bin/python

# The same for every interpreter at hand: this one, and CPython 3.14 and 3.14t when available.
wheels: deps-system
	@if [ -d "$(SHARED_PYTHON)" ]; then ./tools/interp-venv "$(SHARED_PYTHON)" "" && ./tools/interp-venv "$(SHARED_PYTHON)" t; fi
	python3 tools/check_wheels.py build/dist $(PYTHON_EXE) $(if $(wildcard $(SHARED_PYTHON)),build/venv-314/bin/python build/venv-314t/bin/python)

demo: deps build
	$(PYTHON) examples/serve_demo.py

bench: deps build
	$(PYTHON) -m pip install -q -r bench/requirements.txt
	$(PYTHON) bench/run.py
	$(PYTHON) bench/client/load.py
	$(PYTHON) bench/e2e_h1_server.py
	$(PYTHON) bench/e2e_serve.py
	$(PYTHON) bench/e2e_h2.py
	$(MAKE) --no-print-directory bench-scaling

# Two threads on two objects against one thread: only a free-threaded interpreter shows it.
bench-scaling:
	@if [ -d "$(SHARED_PYTHON)" ]; then ./tools/interp-venv "$(SHARED_PYTHON)" t && \
	  $(MAKE) --no-print-directory build PYTHON=build/venv-314t/bin/python && \
	  PYTHON_GIL=0 build/venv-314t/bin/python bench/scaling.py; \
	else echo "== skipped: thread scaling (no free-threaded interpreter: $(SHARED_PYTHON) not found)"; fi

# AddressSanitizer + UBSan over both suites. The extension is loaded into an uninstrumented
# interpreter, so the runtime is preloaded and leak checking is left to the C++ suite. The suite's
# conftest hands the preload on to Python children only (peer tools such as curl hang with it) and
# skips the memory-bound tests.
asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DPython_EXECUTABLE=$(PYTHON_EXE) \
	  -DKESTRUN_TESTS=ON -DKESTRUN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	mkdir -p $(ASAN_BUILD)/pkg/kestrun && cp -f python/kestrun/*.py $(ASAN_BUILD)/pkg/kestrun/ && \
	  cp -f $(ASAN_BUILD)/_kestrun*.so $(ASAN_BUILD)/pkg/kestrun/
	PYTHONPATH=$(ASAN_BUILD)/pkg PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# ThreadSanitizer: the engine suite, and the Python suite on 3.14t with the GIL off. The interpreter
# is not instrumented, so the runtime is preloaded (handed on to Python children only, as for asan)
# and tools/tsan_reports.py fails on the reports that involve the module (it lists the
# interpreter-only ones it ignores).
TSAN_BUILD ?= build/tsan-314t
tsan: deps-system
	@./tools/interp-venv "$(SHARED_PYTHON)" t
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DPython_EXECUTABLE=$(CURDIR)/build/venv-314t/bin/python \
	  -DKESTRUN_TESTS=ON -DKESTRUN_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	rm -rf $(TSAN_BUILD)/pkg $(TSAN_BUILD)/logs && mkdir -p $(TSAN_BUILD)/pkg $(TSAN_BUILD)/logs
	cp -r python/kestrun $(TSAN_BUILD)/pkg/ && rm -f $(TSAN_BUILD)/pkg/kestrun/_kestrun*.so && \
	  cp -f $(TSAN_BUILD)/_kestrun*.so $(TSAN_BUILD)/pkg/kestrun/
	PYTHONPATH=$(CURDIR)/$(TSAN_BUILD)/pkg PYTHON_GIL=0 TSAN_OPTIONS="log_path=$(CURDIR)/$(TSAN_BUILD)/logs/r exitcode=0" \
	  LD_PRELOAD=$$($(CXX) -print-file-name=libtsan.so) build/venv-314t/bin/python -m pytest -q -p no:cacheprovider \
	  tests/python; rc=$$?; $(PYTHON) tools/tsan_reports.py $(TSAN_BUILD)/logs && exit $$rc

# libFuzzer harnesses (clang), each run FUZZ_SECONDS on its seed corpus.
fuzz: deps-system
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_CXX_COMPILER=clang++ -DKESTRUN_EXTENSION=OFF \
	  -DKESTRUN_FUZZ=ON -DKESTRUN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/fuzz_*; do \
	  name=$$(basename $$f); comp=$$(echo $$name | cut -d_ -f2); h=$$(echo $$name | cut -d_ -f3-); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  echo "== $$name"; $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus/$$name fuzz/$$comp/corpus/$$h || exit 1; \
	done

clean:
	rm -rf build python/kestrun/_kestrun*.so
