"""`python -m kestrun ...`: the command line."""

import sys

from kestrun.cli import main

sys.exit(main())
