"""``python -m corvane``: the Corvane command line."""

import sys

from corvane.tambrel import main

if __name__ == "__main__":
    sys.exit(main())
