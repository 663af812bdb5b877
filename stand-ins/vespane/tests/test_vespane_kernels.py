"""The numeric kernels refuse odd buffers with clear errors instead of crashing or guessing."""
import numpy as np
import pytest

from Vespane import _kernels as K


def ids(*values):
    return np.array(values, dtype=np.int64)


ROW = np.array([[0, 1]], dtype=np.int64)
READ_ONLY_WORDS = np.zeros((1, 2), dtype=np.uint64)
READ_ONLY_WORDS.flags.writeable = False

REFUSALS = [
    # block lists whose entries are not pairs used to read past the tuple
    (lambda: K.nodes_of_elements([()], 3), TypeError,
     "nodes_of_elements takes a list of (connectivity, rows or None) pairs, not tuple"),
    (lambda: K.nodes_of_elements([(ROW,)], 3), TypeError,
     "nodes_of_elements takes a list of (connectivity, rows or None) pairs, not tuple"),
    (lambda: K.nodes_of_elements([5], 3), TypeError,
     "nodes_of_elements takes a list of (connectivity, rows or None) pairs, not int"),
    (lambda: K.nodes_of_elements([(ROW.astype(float), None)], 3), TypeError,
     "nodes_of_elements: connectivity must be a C-contiguous 2-D int64 array"),
    (lambda: K.nodes_of_elements([(ROW, [0])], 3), TypeError,
     "nodes_of_elements: rows must be a C-contiguous 1-D int64 array or None"),
    (lambda: K.nodes_of_elements([(ROW, ids(-1))], 3), ValueError, "element id -1 is out of range for 1 elements"),
    (lambda: K.nodes_of_elements([(ROW, ids(1))], 3), ValueError, "element id 1 is out of range for 1 elements"),
    (lambda: K.vtk_cells([()], 3), TypeError,
     "vtk_cells takes a list of (connectivity, VTK cell type) pairs, not tuple"),
    (lambda: K.vtk_cells([(ROW,)], 3), TypeError,
     "vtk_cells takes a list of (connectivity, VTK cell type) pairs, not tuple"),
    (lambda: K.vtk_cells([(ROW, 300)], 3), ValueError, "VTK cell type 300 is outside 0..255"),
    (lambda: K.vtk_cells([(ROW, -1)], 3), ValueError, "VTK cell type -1 is outside 0..255"),
    (lambda: K.vtk_cells([(ROW, 2**70)], 3), ValueError, f"VTK cell type {2**70} is outside 0..255"),
    (lambda: K.vtk_cells([(ROW, 3.0)], 3), TypeError, "vtk_cells: a VTK cell type must be an int, not float"),
    # set operations need sorted, duplicate-free ids; anything else would be a wrong answer
    (lambda: K.union_sorted(ids(3, 1), ids(2)), ValueError, "ids must be sorted and unique"),
    (lambda: K.intersect_sorted(ids(1), ids(2, 2)), ValueError, "ids must be sorted and unique"),
    (lambda: K.complement_sorted(ids(2, 0), 4), ValueError, "ids must be sorted and unique"),
    (lambda: K.slice_range(ids(5, 1), 0, 9), ValueError, "ids must be sorted and unique"),
    (lambda: K.slice_range(ids(-1, 5), -2**63, 9), ValueError, f"ids shifted by {-2**63} do not fit in 64 bits"),
    (lambda: K.sorted_unique(ids(4, -1)), ValueError, "ids must not be negative"),
    (lambda: K.node_mask(ids(5), 3), ValueError, "id 5 is outside 0..2"),
    (lambda: K.check_connectivity(np.array([[1, -2]], dtype=np.int64)), ValueError,
     "connectivity holds the negative node index -2"),
    (lambda: K.copy_connectivity(np.array([[1, 2]], dtype=np.uint64), np.zeros((2, 1), dtype=np.int64), False),
     ValueError, "copy_connectivity: source and target shapes differ"),
    (lambda: K.copy_words(np.zeros((1, 2), dtype=np.uint64), np.zeros((2, 1), dtype=np.uint64), False),
     ValueError, "copy_words: source and target shapes differ"),
    # numpy hands over words one byte off their alignment; the kernel would read them as aligned
    (lambda: K.swap_connectivity(np.frombuffer(bytearray(17), np.uint64, 2, offset=1).reshape(1, 2), True),
     TypeError, "swap_connectivity: the words must be aligned"),
]


@pytest.mark.parametrize("call, error, text", REFUSALS)
def test_kernels_refuse_odd_input(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("name, args", [
    ("sorted_unique", (np.array([1.5, 2.0]),)),              # floats were truncated to ids
    ("sorted_unique", (np.arange(10)[::2],)),                  # non-contiguous
    ("sorted_unique", (np.array([2**63 + 5], dtype=np.uint64),)),
    ("check_connectivity", (np.array([[1.7, 2.0]]),)),
    ("copy_connectivity", (np.zeros((1, 2), dtype=np.int64), np.zeros((1, 2), dtype=np.int64), False)),
    ("swap_connectivity", (np.zeros((2, 2), dtype=np.uint64)[:, ::2], False)),   # not contiguous
    ("swap_connectivity", (READ_ONLY_WORDS, False)),  # its words may not be written, swapped or not
    ("copy_words", (np.zeros((1, 2), dtype=np.uint64), READ_ONLY_WORDS, False)),
    ("rows_with_all_nodes", (ROW, np.array([1, 1], dtype=np.int64))),  # a mask must be bytes
    ("affine_rows", (np.zeros((1, 3), dtype=np.int64), np.eye(3), np.zeros(3), np.zeros(3))),
    ("affine_rows", (np.asfortranarray(np.ones((2, 3))), np.eye(3), np.zeros(3), np.zeros(3))),
])
def test_kernels_take_arrays_of_the_exact_type_only(name, args):
    with pytest.raises(TypeError) as info:
        getattr(K, name)(*args)
    assert str(info.value).startswith(f"{name}(): incompatible function arguments.")


@pytest.mark.parametrize("call", [
    lambda: K.complement_sorted(ids(), 10**15),
    lambda: K.node_mask(ids(), 10**15),
    lambda: K.nodes_of_elements([], 10**15),
])
def test_results_too_large_for_memory_fail_at_once(call):
    with pytest.raises(MemoryError):
        call()


@pytest.mark.parametrize("call, expected", [
    (lambda: K.complement_sorted(ids(-3, 1, 7), 4), [0, 2, 3]),
    (lambda: K.complement_sorted(ids(1), -5), []),
    (lambda: K.union_sorted(ids(), ids(2, 9)), [2, 9]),
    (lambda: K.slice_range(ids(1, 5, 9), 2, 8), [3]),
    (lambda: K.sorted_unique(ids(2**62, 1, 1)), [1, 2**62]),
    (lambda: K.nodes_of_elements([(np.zeros((0, 2), dtype=np.int64), None)], 3), []),
])
def test_kernels_on_edge_values(call, expected):
    assert call().tolist() == expected


def copied(source, swap):
    target = np.empty(source.shape, dtype=np.int64)
    return K.copy_connectivity(source, target, swap), target


def swapped_in_place(source, swap):
    return K.swap_connectivity(source, swap), source.view(np.int64)


@pytest.mark.parametrize("dtype", ["<i8", ">i8"])
@pytest.mark.parametrize("kernel", [copied, swapped_in_place])
def test_connectivity_pass_over_a_table_in_slices(kernel, dtype):
    """Big enough to be passed over in several slices: the largest entry and the first negative one are
    found whichever slice holds them, and a refused table is left as it came."""
    rows = np.arange(2 * (1 << 21) + 5, dtype=np.int64).reshape(-1, 1)
    rows[3, 0] = 10**12
    source = rows.astype(dtype)
    bad = source.copy()
    bad[-1, 0], bad[-2, 0] = -7, -5
    given = bad.copy()
    with pytest.raises(ValueError) as info:
        kernel(bad.view(np.uint64), dtype == ">i8")
    assert str(info.value) == "connectivity holds the negative node index -5"
    np.testing.assert_array_equal(bad, given)
    assert bad.dtype == given.dtype and bad.tobytes() == given.tobytes()

    largest, result = kernel(source.view(np.uint64), dtype == ">i8")
    assert largest == 10**12
    np.testing.assert_array_equal(result, rows)


@pytest.mark.parametrize("dtype", ["<f8", ">f8"])
def test_copy_words_puts_coordinates_in_the_machine_order(dtype):
    points = np.array([[-1.5, 0.0, np.inf], [2.0**-1074, -0.0, 1e300]] * 1_000_000, dtype=dtype)
    target = np.empty(points.shape)
    K.copy_words(points.view(np.uint64), target.view(np.uint64), dtype == ">f8")
    assert target.tobytes() == points.astype(np.float64).tobytes()


@pytest.mark.parametrize("call, second, expected", [
    (K.nodes_of_elements, None, [0, 1, 2]),
    (K.vtk_cells, 3, [0, 1, 2]),
])
def test_block_list_emptied_while_an_array_is_taken(call, second, expected):
    """An array taken through __dlpack__ runs host code; emptying the caller's list meanwhile leaves the
    call working on the blocks it was given."""
    blocks = []

    class Emptying:
        def __init__(self, array):
            self.array = array

        def __dlpack__(self, *args, **kwargs):
            blocks.clear()
            return self.array.__dlpack__(*args, **kwargs)

        def __dlpack_device__(self):
            return self.array.__dlpack_device__()

    blocks += [(Emptying(np.array([[0, 1]], dtype=np.int64)), second), (np.array([[1, 2]], dtype=np.int64), second)]
    result = call(blocks, 5)
    nodes = result if second is None else result[1]
    assert sorted(set(nodes.tolist())) == expected
