"""Rigid and affine frame transforms of node coordinates and direction fields."""
import numpy

from .. import _kernels


def _vector(value, what):
    array = numpy.asarray(value, dtype=float)
    if array.shape != (3,):
        raise ValueError(f"Transform {what} must have 3 components, got shape {array.shape}")
    return array


class Transform:
    """A frame (offset o, axes e1, e2, e3 = e1 x e2) that maps local to global coordinates.

    The axes come from `first` and `second`: with `keepOrthogonal` the second is made orthogonal to
    the first, with `keepNormalized` every axis has unit length. The frame is computed at each
    application, so the order of the setters does not matter. The defaults give the identity.
    """

    def __init__(self):
        self.keepNormalized = True
        self.keepOrthogonal = True
        self.offset = numpy.zeros(3)
        self.first = numpy.array([1.0, 0.0, 0.0])
        self.second = numpy.array([0.0, 1.0, 0.0])

    def SetOffset(self, offset):
        self.offset = _vector(offset, "offset")

    def SetFirst(self, first):
        self.first = _vector(first, "first vector")

    def SetSecond(self, second):
        self.second = _vector(second, "second vector")

    def GetOrthoNormalBase(self):
        """The 3x3 matrix whose rows are e1, e2, e3."""
        e1 = numpy.array(self.first, dtype=float)
        e2 = numpy.array(self.second, dtype=float)
        if not numpy.any(e1):
            raise ValueError("Transform first vector must not be zero")
        if not numpy.any(e2):
            raise ValueError("Transform second vector must not be zero")
        if self.keepNormalized:
            e1 = e1 / numpy.linalg.norm(e1)
        if self.keepOrthogonal:
            e2 = e2 - (e2 @ e1) / (e1 @ e1) * e1
            if numpy.linalg.norm(e2) <= 1e-12 * max(1.0, numpy.linalg.norm(self.second)):
                raise ValueError("Transform second vector must not be parallel to the first")
        if self.keepNormalized:
            e2 = e2 / numpy.linalg.norm(e2)
        e3 = numpy.cross(e1, e2)
        if self.keepNormalized:
            norm = numpy.linalg.norm(e3)
            if norm == 0:
                raise ValueError("Transform second vector must not be parallel to the first")
            e3 = e3 / norm
        return numpy.ascontiguousarray(numpy.vstack((e1, e2, e3)))

    def _apply(self, values, matrix, pre, post, directions):
        array = numpy.asarray(values)
        if array.dtype.kind not in "biuf":
            raise TypeError(f"Transform needs numbers, not {array.dtype}")
        if array.ndim != 2:
            raise ValueError(f"Transform needs a 2-D array, got shape {array.shape}")
        if directions and array.shape[1] != 3:
            raise ValueError(f"Transform directions need 3 components, got {array.shape[1]}")
        points = numpy.ascontiguousarray(array, dtype=float)
        return _kernels.affine_rows(points, matrix, numpy.asarray(pre, float), numpy.asarray(post, float))

    def ApplyTransform(self, points):
        """p @ M + o for every row p (a new array of the same shape)."""
        return self._apply(points, self.GetOrthoNormalBase(), numpy.zeros(3), self.offset, False)

    def ApplyInvTransform(self, points):
        """(q - o) @ inv(M) for every row q."""
        inverse = numpy.ascontiguousarray(numpy.linalg.inv(self.GetOrthoNormalBase()))
        return self._apply(points, inverse, self.offset, numpy.zeros(3), False)

    def ApplyTransformDirection(self, directions):
        """v @ M for every row v (3 components)."""
        return self._apply(directions, self.GetOrthoNormalBase(), numpy.zeros(3), numpy.zeros(3), True)

    def ApplyInvTransformDirection(self, directions):
        """v @ inv(M) for every row v (3 components)."""
        inverse = numpy.ascontiguousarray(numpy.linalg.inv(self.GetOrthoNormalBase()))
        return self._apply(directions, inverse, numpy.zeros(3), numpy.zeros(3), True)

    def __repr__(self):
        return (f"Transform(offset={self.offset.tolist()}, first={numpy.asarray(self.first).tolist()}, "
                f"second={numpy.asarray(self.second).tolist()}, keepNormalized={self.keepNormalized}, "
                f"keepOrthogonal={self.keepOrthogonal})")
