"""Numeric types of the library."""
import numpy

#: Integer type of every node, element and id array the library hands out.
VespaneIndex = numpy.int64

#: Floating type of node coordinates.
VespaneFloat = numpy.float64
