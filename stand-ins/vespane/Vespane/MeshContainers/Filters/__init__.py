"""Element selection."""
