"""Builds, validates and runs a small workflow through the core."""
import corvane.application.arvelle as arvelle

print(arvelle.__doc__)
