"""Vespane's file readers and writers: the reader factory and the universal writer."""
