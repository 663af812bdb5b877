// Remembered state of the last accepted edge insertion (see edge_cache.h).
//
// What the whole judgement of a candidate list reads, and how each is proven unchanged here:
// - the graph's edge list: the same list object (held, so its identity cannot be reused), the same length
//   and the same first and last records;
// - the graph's node mapping: the same dict object, watched; any change other than a new key forgets;
// - each remembered edge: a plain edge with text fields, its attribute dict watched (so that a field
//   written past the freeze is seen);
// - each node at an end of a remembered edge: an instance of the plain node class, whose attribute dict
//   (watched) tells of any change but to its position and parameters;
// - the port records of remembered definitions: watched like edges;
// - replacing the attribute dict or the class of a node, edge, port or definition: told by descriptors
//   that the module puts on those classes when it loads;
// - the registry: the same object, and `get` answering every remembered definition id with the same
//   definition (or None) as before, asked again at each insertion;
// - each definition: an instance of the plain class with its own port lookups and no port resolvers, with the same port
//   list as before (read again at each insertion);
// - the type test of every remembered pair of port types, and the conversion catalogue where it was
//   needed: asked again at each insertion, once per distinct pair, as the whole judgement does;
// - the graph's `edge_conversion`, `_validate_edges` and `_has_cycle` and the definition class's port
//   lookups: not replaced by host code.
// When any of these cannot be shown, the caller judges the whole list as usual.
//
// One change is beyond these proofs: host code assigning a different record to a middle position of the
// graph's private edge list (keeping its length, first and last record) while the record it replaces
// stays alive elsewhere (a record that goes with the replacement takes its watched dict with it, which is
// seen). Every edit the graph offers, and appending, removing or replacing the list, is seen.
//
// With the proofs in place, the new edge is judged against the remembered edges: its duplicate and
// input-taken tests against remembered sets, its node, port and type tests from the remembered static
// ports and type pairs where those answer (otherwise by the usual per-edge judgement), and the cycle test
// as a search from its target for its source, kept short by a topological rank of the remembered edges
// that each accepted edge keeps valid by reordering only the region it affects.
#include "edge_cache.h"

#include "graph_ops.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace corvane::arvelle {

namespace {

// ---- change watch ---------------------------------------------------------------------------------------

uint64_t g_epoch = 1;  // moves whenever a watched dict changes in a way that may matter
int g_watcher = -2;  // -2 not registered yet, -1 unavailable
PyObject *g_nodes_dict = nullptr;  // the remembered graph's node mapping (held by the cache)

/// A node's position and parameters play no part in judging edges between definitions without port
/// resolvers (the only ones remembered).
bool harmless_name(PyObject *name) {
    if (!name || !PyUnicode_CheckExact(name)) return false;
    return PyUnicode_CompareWithASCIIString(name, "x") == 0 || PyUnicode_CompareWithASCIIString(name, "y") == 0 ||
           PyUnicode_CompareWithASCIIString(name, "parameters") == 0;
}

bool g_own_edit = false;  // the cache itself is rearranging a watched dict (no change of content)

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key, PyObject *) {
    if (g_own_edit) return 0;
    if (dict == g_nodes_dict) {
        if (event == PyDict_EVENT_ADDED) return 0;  // a new node touches no remembered edge
    } else if ((event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED) && harmless_name(key)) {
        return 0;  // a node's own attribute dict, written directly
    }
    ++g_epoch;
    return 0;
}

bool watcher_ready() {
    if (g_watcher == -2) {
        g_watcher = PyDict_AddWatcher(&on_dict_event);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_watcher = -1;
        }
    }
    return g_watcher >= 0;
}

/// Watches the attribute dict of an object (made if the object keeps its attributes inline); false when it
/// has none. An object may keep its attribute values beside its dict, where some host versions write them
/// without telling the dict's watchers; a key that is not text, put in and taken out again, moves the
/// values into the dict itself (the same dict object), so that every later write goes through it.
bool watch_attributes(nb::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(d);
    if (!PyDict_CheckExact(d)) return false;
    // A key that is not text and that no host code can hold (made once, kept for the life of the process).
    static PyObject *probe = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    if (!probe) throw nb::python_error();
    g_own_edit = true;
    bool ok = PyDict_SetItem(d, probe, Py_None) == 0 && PyDict_DelItem(d, probe) == 0;
    g_own_edit = false;
    ok = ok && PyDict_Watch(g_watcher, d) == 0;
    if (!ok) PyErr_Clear();
    return ok;
}

/// The descriptor that `name` finds on instances of `cls` (its own or inherited), or null.
PyObject *class_lookup(nb::handle cls, const char *name) {
    PyObject *mro = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) throw nb::python_error();
        nb::object held = nb::steal(dict);
        PyObject *v = PyDict_GetItemString(dict, name);  // borrowed; classes keep their descriptors
        if (v) return v;
    }
    return nullptr;
}

/// Replacing the attribute dict or the class of a record that a remembered edge rests on escapes the dict
/// watch (the old dict simply stops being the object's). Both go through the class's data descriptors,
/// even when written with `object.__setattr__`, so the classes get descriptors of their own that do what
/// the host's do and then forget what was proven.
void guard_replacement(nb::handle cls, const char *name) {
    PyObject *original = class_lookup(cls, name);
    if (!original || !PyObject_HasAttrString(original, "__set__")) return;
    nb::object orig = nb::borrow(original);
    nb::object get = nb::cpp_function([orig](nb::handle self) {
        return orig.attr("__get__")(self, nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    });
    nb::object set = nb::cpp_function([orig](nb::handle self, nb::handle value) {
        orig.attr("__set__")(self, value);
        ++g_epoch;
    });
    nb::object del = nb::cpp_function([orig](nb::handle self) {
        orig.attr("__delete__")(self);
        ++g_epoch;
    });
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::object guard = property(get, set, del, orig.attr("__doc__"));
    // Both names are the metaclass's own when set on a class: the class dict is written directly.
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *dict = PyType_GetDict(type);
    if (!dict) throw nb::python_error();
    nb::object held = nb::steal(dict);
    if (PyDict_SetItemString(dict, name, guard.ptr()) < 0) throw nb::python_error();
    PyType_Modified(type);
}

// ---- remembered state -----------------------------------------------------------------------------------

struct PtrPairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &p) const {
        return std::hash<void *>()(p.first) * 31 + std::hash<void *>()(p.second);
    }
};

struct Cache {
    bool dead = false;  // the graph is gone while the cache was in use: released at the next insertion
    nb::object graph_ref, graph_type;  // weak reference to the graph; its class
    nb::object edges_list, nodes_dict, registry, first_edge, last_edge;
    Py_ssize_t count = 0;
    uint64_t epoch = 0;
    ObjTable ids, ports, def_ids;
    std::vector<nb::object> defs;  // per def_ids index: the definition, or None
    std::vector<nb::object> def_ports;  // per def_ids index: the definition's port list, or None
    struct StaticPorts {
        std::vector<std::pair<int, nb::object>> in, out;  // (interned port name, data type), in port order
    };
    std::vector<StaticPorts> static_ports;  // per def_ids index (empty for None)
    std::vector<nb::object> ends;  // each edge end node (held, so that its address names it)
    std::vector<signed char> node_state;  // per id: 0 not seen as an edge end, 1 watched
    EdgeSet seen;
    PairSet connected;
    std::vector<std::pair<nb::object, nb::object>> pairs;  // distinct (output type, input type) pairs
    std::unordered_set<std::pair<PyObject *, PyObject *>, PtrPairHash> pair_set;
    // The remembered edges as a directed acyclic graph, with a topological rank per node that each new edge
    // keeps valid by reordering only the affected region (dynamic topological order).
    std::vector<std::vector<int>> out, in;
    std::vector<int> rank;
    int next_rank = 0;
    std::vector<unsigned char> mark;

    int node_index(PyObject *id) {
        int idx = ids.intern(id);
        if (static_cast<size_t>(idx) >= node_state.size()) {
            node_state.resize(static_cast<size_t>(idx) + 1, 0);
            out.resize(static_cast<size_t>(idx) + 1);
            in.resize(static_cast<size_t>(idx) + 1);
            rank.resize(static_cast<size_t>(idx) + 1, -1);
            mark.resize(static_cast<size_t>(idx) + 1, 0);
        }
        if (rank[static_cast<size_t>(idx)] < 0) rank[static_cast<size_t>(idx)] = next_rank++;
        return idx;
    }

    /// True when the edge `from` -> `to` would close a directed cycle; otherwise records it.
    bool link(int from, int to);
};

Cache *g_cache = nullptr;  // one graph at a time; deliberately never destroyed at exit

void drop_cache() {
    if (!g_cache) return;
    Cache *old = g_cache;
    g_cache = nullptr;
    g_nodes_dict = nullptr;
    delete old;
}

bool Cache::link(int from, int to) {
    if (from == to) return true;
    int lb = rank[static_cast<size_t>(to)], ub = rank[static_cast<size_t>(from)];
    if (lb < ub) {
        // `to` stands before `from`: a cycle exists exactly when `to` reaches `from`. Search forward from
        // `to` among the nodes ranked up to `from`, and backward from `from` among those ranked from `to`.
        std::vector<int> forward, backward, stack;
        bool cycle = false;
        stack.push_back(to);
        mark[static_cast<size_t>(to)] = 1;
        while (!stack.empty() && !cycle) {
            int v = stack.back();
            stack.pop_back();
            forward.push_back(v);
            for (int w : out[static_cast<size_t>(v)]) {
                int r = rank[static_cast<size_t>(w)];
                if (r == ub) {
                    cycle = true;
                    break;
                }
                if (!mark[static_cast<size_t>(w)] && r < ub) {
                    mark[static_cast<size_t>(w)] = 1;
                    stack.push_back(w);
                }
            }
        }
        for (int v : stack) forward.push_back(v);
        if (cycle) {
            for (int v : forward) mark[static_cast<size_t>(v)] = 0;
            return true;
        }
        stack.push_back(from);
        mark[static_cast<size_t>(from)] = 1;
        while (!stack.empty()) {
            int v = stack.back();
            stack.pop_back();
            backward.push_back(v);
            for (int w : in[static_cast<size_t>(v)]) {
                if (!mark[static_cast<size_t>(w)] && lb < rank[static_cast<size_t>(w)]) {
                    mark[static_cast<size_t>(w)] = 1;
                    stack.push_back(w);
                }
            }
        }
        auto by_rank = [this](int a, int b) { return rank[static_cast<size_t>(a)] < rank[static_cast<size_t>(b)]; };
        std::sort(forward.begin(), forward.end(), by_rank);
        std::sort(backward.begin(), backward.end(), by_rank);
        // Everything that reaches `from` goes first, then everything `to` reaches, in the ranks they held.
        std::vector<int> moved(backward);
        moved.insert(moved.end(), forward.begin(), forward.end());
        std::vector<int> slots;
        slots.reserve(moved.size());
        for (int v : moved) {
            slots.push_back(rank[static_cast<size_t>(v)]);
            mark[static_cast<size_t>(v)] = 0;
        }
        std::sort(slots.begin(), slots.end());
        for (size_t i = 0; i < moved.size(); ++i) rank[static_cast<size_t>(moved[i])] = slots[i];
    }
    out[static_cast<size_t>(from)].push_back(to);
    in[static_cast<size_t>(to)].push_back(from);
    return false;
}

/// Whether `obj.<name>` is something other than `original`: an attribute of the object's own, or the first
/// class of its method resolution order that binds the name binding it differently. The class dicts are
/// read directly, which keeps this cheap enough to ask at every insertion.
bool replaced(nb::handle obj, PyObject *name, nb::handle original) {
    PyObject *own = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!own) {
        PyErr_Clear();
    } else {
        nb::object held = nb::steal(own);
        if (!PyDict_Check(own)) return true;
        if (PyDict_GetItemWithError(own, name)) return true;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject *mro = Py_TYPE(obj.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return true;
    nb::object held_mro = nb::borrow(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) throw nb::python_error();
        nb::object held = nb::steal(dict);
        PyObject *v = PyDict_GetItemWithError(dict, name);
        if (v) return v != original.ptr();
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return true;
}

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);  // kept for the life of the process
    if (!s) throw nb::python_error();
    return s;
}

/// True while the graph judges edges with its own parts (none replaced by host code or a subclass).
bool own_judgement(nb::handle graph) {
    static PyObject *edge_conversion = interned("edge_conversion"), *validate_edges = interned("_validate_edges"),
                    *has_cycle = interned("_has_cycle");
    GraphCore &g = graph_core();
    return !replaced(graph, edge_conversion, g.wg_edge_conversion) &&
           !replaced(graph, validate_edges, g.wg_validate_edges) && !replaced(graph, has_cycle, g.wg_has_cycle);
}

bool plain_node(nb::handle node) {
    return Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject *>(core().NodeInstance.ptr());
}

/// An edge whose four fields are exact texts on the plain edge class: its fields read the same each time,
/// compare as texts do, and any write to them (even past the freeze) reaches its watched attribute dict.
bool plain_edge(nb::handle edge, const nb::object *fields = nullptr) {
    if (Py_TYPE(edge.ptr()) != reinterpret_cast<PyTypeObject *>(core().WorkflowEdge.ptr())) return false;
    if (fields) {
        for (int i = 0; i < 4; ++i)
            if (!PyUnicode_CheckExact(fields[i].ptr())) return false;
        return true;
    }
    Names &n = names();
    for (PyObject *name : {n.source_node.ptr(), n.source_port.ptr(), n.target_node.ptr(), n.target_port.ptr()}) {
        nb::object v = get_attr(edge, nb::handle(name));
        if (!PyUnicode_CheckExact(v.ptr())) return false;
    }
    return true;
}

/// Watches an edge about to be remembered; false when it is not of the kind that can be kept.
bool watch_edge(const EdgeRec &e) {
    nb::object fields[4] = {e.sn, e.sp, e.tn, e.tp};
    return plain_edge(e.edge, fields) && watch_attributes(e.edge);
}

/// Remembers the definition found for a node's definition id; false when it cannot be kept (a definition
/// whose ports are not answered from its static list, or one `get` answered differently before).
bool note_definition(Cache &c, nb::handle def_id, DefInfo *d) {
    bool inserted = false;
    int di = c.def_ids.intern(def_id.ptr(), &inserted);
    nb::object defn = d ? d->defn : nb::none();
    if (!inserted) return c.defs[static_cast<size_t>(di)].ptr() == defn.ptr();
    if (d && !d->fast) return false;
    c.defs.push_back(defn);
    c.def_ports.push_back(d ? get_attr(defn, names().ports) : nb::none());
    Cache::StaticPorts sp;
    if (d) {
        // Port records are frozen, yet their fields can still be written past the freeze: watched.
        for (const std::vector<PortInfo> *side : {&d->in_ports, &d->out_ports})
            for (const PortInfo &p : *side)
                if (!watch_attributes(p.port)) return false;
        for (const PortInfo &p : d->in_ports) sp.in.emplace_back(c.ports.intern(p.name.ptr()), p.dtype);
        for (const PortInfo &p : d->out_ports) sp.out.emplace_back(c.ports.intern(p.name.ptr()), p.dtype);
    }
    c.static_ports.push_back(std::move(sp));
    return true;
}

/// Watches a node that has become an end of a remembered edge.
bool track_node(Cache &c, int cidx, nb::handle node) {
    if (!watch_attributes(node)) return false;
    c.ends.push_back(nb::borrow(node));
    c.node_state[static_cast<size_t>(cidx)] = 1;
    return true;
}

/// Records one edge end node the first time it is met: watched and its definition remembered.
bool note_node(Cache &c, int cidx, GraphCtx &ctx, int xidx) {
    if (c.node_state[static_cast<size_t>(cidx)]) return true;
    const nb::object &node = ctx.node_of[static_cast<size_t>(xidx)];
    if (!node.is_valid() || !plain_node(node)) return false;
    nb::object def_id = get_attr(node, names().definition_id);
    // Only a text id is asked for again through the remembered key: another object might be answered
    // differently by the registry than an equal text.
    if (!PyUnicode_CheckExact(def_id.ptr()) || !note_definition(c, def_id, ctx.def_of(xidx))) return false;
    return track_node(c, cidx, node);
}

/// Records the type pair that an accepted edge between two known definitions joins.
bool note_pair(Cache &c, GraphCtx &ctx, const EdgeRec &e) {
    if (!ctx.def_of(e.src) || !ctx.def_of(e.tgt)) return true;  // no port or type test for this edge
    PortInfo ss, ts;
    const PortInfo *sp = ctx.output_port(e.src, e.sp, e.sport, ss);
    const PortInfo *tp = ctx.input_port(e.tgt, e.tp, e.tport, ts);
    if (!sp || !tp) return false;
    auto key = std::make_pair(sp->dtype.ptr(), tp->dtype.ptr());
    if (c.pair_set.insert(key).second) c.pairs.emplace_back(sp->dtype, tp->dtype);
    return true;
}

nb::object graph_of(const Cache &c) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *g = nullptr;
    if (PyWeakref_GetRef(c.graph_ref.ptr(), &g) < 0) PyErr_Clear();
    return g ? nb::steal(g) : nb::none();
#else
    PyObject *g = PyWeakref_GetObject(c.graph_ref.ptr());  // borrowed; None once the graph is gone
    if (!g) {
        PyErr_Clear();
        return nb::none();
    }
    return nb::borrow(g);
#endif
}

// Host code run while the cache is in use (registry lookups, type tests, printable forms) may insert
// edges itself: such nested insertions leave the cache alone and judge the whole list.
int g_busy = 0;
struct Busy {
    Busy() { ++g_busy; }
    ~Busy() { --g_busy; }
};

/// True when nothing that the cache proved has moved since: the same cache in use, no watched change, the
/// graph holding the same containers (read again) and its edge list the same length with the same ends.
/// Asked again after host code has run, which may have edited the graph.
bool unmoved(const Cache &c, nb::handle graph) {
    if (g_cache != &c || c.dead || c.epoch != g_epoch) return false;
    nb::object edges = get_attr(graph, names()._edges), nodes = get_attr(graph, names()._nodes);
    if (edges.ptr() != c.edges_list.ptr() || nodes.ptr() != c.nodes_dict.ptr()) return false;
    if (!PyList_CheckExact(edges.ptr()) || PyList_GET_SIZE(edges.ptr()) != c.count) return false;
    return PyList_GET_ITEM(edges.ptr(), 0) == c.first_edge.ptr() &&
           PyList_GET_ITEM(edges.ptr(), c.count - 1) == c.last_edge.ptr() && c.epoch == g_epoch;
}

/// True when everything the cache proved is still so for this graph and registry. Asks the registry and
/// the type tests again (host code), as the whole judgement would; what they raise passes through.
bool still_current(Cache &c, nb::handle graph, nb::handle registry) {
    if (registry.ptr() != c.registry.ptr()) return false;
    if (graph_of(c).ptr() != graph.ptr() || Py_TYPE(graph.ptr()) != reinterpret_cast<PyTypeObject *>(c.graph_type.ptr()))
        return false;
    if (!unmoved(c, graph)) return false;
    if (!own_judgement(graph)) return false;
    Names &n = names();
    for (size_t i = 0; i < c.defs.size(); ++i) {
        nb::object now = registry.attr(n.get)(nb::handle(c.def_ids.key(static_cast<int>(i))));
        if (now.ptr() != c.defs[i].ptr()) return false;
        if (now.is_none()) continue;
        if (Py_TYPE(now.ptr()) != reinterpret_cast<PyTypeObject *>(core().NodeDefinition.ptr())) return false;
        if (get_attr(now, n.ports).ptr() != c.def_ports[i].ptr() || !get_attr(now, n.port_resolver).is_none() ||
            !get_attr(now, n.instance_port_resolver).is_none())
            return false;
    }
    nb::object resolve;
    for (const auto &p : c.pairs) {
        if (truth(p.first.attr(n.is_compatible_with)(p.second))) continue;
        if (!resolve.is_valid()) resolve = resolve_port_conversion_fn();
        if (resolve(p.first, p.second).is_none()) return false;
    }
    return unmoved(c, graph);  // the host code above changed nothing proven
}

/// The static port of that interned name, or null (the first of that name, as the definition answers).
const nb::object *static_port(const std::vector<std::pair<int, nb::object>> &ports, int name) {
    for (const auto &p : ports)
        if (p.first == name) return &p.second;
    return nullptr;
}

/// True while the definition class answers port lookups with its own methods.
bool definition_class_own() {
    GraphCore &g = graph_core();
    PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(core().NodeDefinition.ptr()));
    if (!dict) throw nb::python_error();
    nb::object held = nb::steal(dict);
    std::pair<const char *, PyObject *> own[] = {{"ports_for", g.nd_ports_for.ptr()},
                                                 {"ports_for_instance", g.nd_ports_for_instance.ptr()},
                                                 {"input_for_instance", g.nd_input_for_instance.ptr()},
                                                 {"output_for_instance", g.nd_output_for_instance.ptr()}};
    for (const auto &m : own) {
        PyObject *v = PyDict_GetItemString(dict, m.first);  // borrowed
        if (v != m.second) return false;
    }
    return true;
}

enum class Quick { done, judge, forget };

/// The common case judged from the remembered state alone: both ends are nodes whose definitions are
/// remembered, the ports exist and join a remembered pair of types, and the input is free. Anything else
/// is left to the judgement of the new edge against the remembered state (`judge`).
Quick quick_add(Cache &c, nb::handle graph, nb::handle edge, nb::handle own, nb::handle nodes) {
    Names &n = names();
    if (!definition_class_own()) return Quick::forget;
    nb::object sn = get_attr(edge, n.source_node), sp = get_attr(edge, n.source_port);
    nb::object tn = get_attr(edge, n.target_node), tp = get_attr(edge, n.target_port);
    int s = c.node_index(sn.ptr()), t = c.node_index(tn.ptr());
    int spi = c.ports.intern(sp.ptr()), tpi = c.ports.intern(tp.ptr());
    EdgeSet::Key key{{pair_key(s, spi), pair_key(t, tpi)}};
    if (c.seen.contains(key) || c.connected.contains({{pair_key(t, tpi)}})) return Quick::judge;
    PyObject *src = PyDict_GetItemWithError(nodes.ptr(), sn.ptr());
    if (!src && PyErr_Occurred()) throw nb::python_error();
    nb::object src_node = nb::borrow(src);
    PyObject *tgt = PyDict_GetItemWithError(nodes.ptr(), tn.ptr());
    if (!tgt && PyErr_Occurred()) throw nb::python_error();
    nb::object tgt_node = nb::borrow(tgt);
    if (!src || !tgt || !plain_node(src_node) || !plain_node(tgt_node)) return Quick::judge;
    nb::object sdef = get_attr(src_node, n.definition_id), tdef = get_attr(tgt_node, n.definition_id);
    if (!PyUnicode_CheckExact(sdef.ptr()) || !PyUnicode_CheckExact(tdef.ptr())) return Quick::forget;
    int si = c.def_ids.find(sdef.ptr()), ti = c.def_ids.find(tdef.ptr());
    if (si < 0 || ti < 0) return Quick::judge;
    const Cache::StaticPorts &sports = c.static_ports[static_cast<size_t>(si)];
    const Cache::StaticPorts &tports = c.static_ports[static_cast<size_t>(ti)];
    if (!c.defs[static_cast<size_t>(si)].is_none() && !c.defs[static_cast<size_t>(ti)].is_none()) {
        const nb::object *st = static_port(sports.out, spi), *tt = static_port(tports.in, tpi);
        if (!st || !tt || !c.pair_set.count(std::make_pair(st->ptr(), tt->ptr()))) return Quick::judge;
    }
    nb::list issues;
    exported_input_issue(graph, edge, issues);
    if (nb::len(issues) > 0) raise_validation_error(nb::tuple(issues));
    if (!unmoved(c, graph)) return Quick::forget;  // host code above changed what was proven
    if (!watch_attributes(edge) || (!c.node_state[static_cast<size_t>(s)] && !track_node(c, s, src_node)) ||
        (!c.node_state[static_cast<size_t>(t)] && !track_node(c, t, tgt_node)))
        return Quick::forget;
    if (c.link(s, t)) raise_edge_cycle(edge);
    c.seen.insert(key);
    c.connected.insert({{pair_key(t, tpi)}});
    own.attr("append")(edge);
    c.count += 1;
    c.last_edge = nb::borrow(edge);
    return Quick::done;
}

}  // namespace

void edge_cache_forget() { drop_cache(); }

void edge_cache_install() {
    Core &c = core();
    for (nb::handle cls : {c.NodeInstance, c.WorkflowEdge, c.PortDefinition, c.NodeDefinition}) {
        guard_replacement(cls, "__dict__");
        guard_replacement(cls, "__class__");
    }
}

void edge_cache_remember(nb::handle graph, nb::handle registry, GraphCtx &ctx, const std::vector<EdgeRec> &edges,
                         nb::handle own_list, nb::handle edge) {
    if (g_busy) return;
    drop_cache();
    if (!watcher_ready() || !PyList_CheckExact(own_list.ptr()) || !ctx.class_fast()) return;
    if (!PyDict_CheckExact(ctx.nodes_dict.ptr())) return;
    if (!own_judgement(graph)) return;
    // When the graph goes, what the cache holds of it (its containers and nodes) goes too.
    // (Made once and kept for the life of the process.)
    static PyObject *on_graph_gone = nb::cpp_function([](nb::handle ref) {
                                         if (!g_cache || g_cache->graph_ref.ptr() != ref.ptr()) return;
                                         if (g_busy) g_cache->dead = true;
                                         else drop_cache();
                                     }).release().ptr();
    PyObject *ref = PyWeakref_NewRef(graph.ptr(), on_graph_gone);
    if (!ref) {
        PyErr_Clear();
        return;
    }
    auto c = std::make_unique<Cache>();
    c->graph_ref = nb::steal(ref);
    c->graph_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(graph.ptr())));
    c->edges_list = nb::borrow(own_list);
    c->nodes_dict = ctx.nodes_dict;
    c->registry = nb::borrow(registry);
    c->count = static_cast<Py_ssize_t>(edges.size());
    c->first_edge = edges.front().edge;
    c->last_edge = nb::borrow(edge);
    uint64_t epoch = g_epoch;
    if (PyDict_Watch(g_watcher, ctx.nodes_dict.ptr()) != 0) {
        PyErr_Clear();
        return;
    }
    for (const EdgeRec &e : edges) {
        int s = c->node_index(e.sn.ptr()), t = c->node_index(e.tn.ptr());
        if (!watch_edge(e) || !note_node(*c, s, ctx, e.src) || !note_node(*c, t, ctx, e.tgt) || !note_pair(*c, ctx, e))
            return;
        int sp = c->ports.intern(e.sp.ptr()), tp = c->ports.intern(e.tp.ptr());
        c->seen.insert({{pair_key(s, sp), pair_key(t, tp)}});
        c->connected.insert({{pair_key(t, tp)}});
        c->out[static_cast<size_t>(s)].push_back(t);
        c->in[static_cast<size_t>(t)].push_back(s);
    }
    // Initial ranks: a topological order of the accepted (acyclic) list.
    size_t count = c->ids.size();
    std::vector<int> indegree(count, 0), order;
    order.reserve(count);
    for (size_t v = 0; v < count; ++v) indegree[v] = static_cast<int>(c->in[v].size());
    for (size_t v = 0; v < count; ++v)
        if (indegree[v] == 0) order.push_back(static_cast<int>(v));
    for (size_t head = 0; head < order.size(); ++head)
        for (int w : c->out[static_cast<size_t>(order[head])])
            if (--indegree[static_cast<size_t>(w)] == 0) order.push_back(w);
    if (order.size() != count) return;
    for (size_t i = 0; i < count; ++i) c->rank[static_cast<size_t>(order[i])] = static_cast<int>(i);
    c->next_rank = static_cast<int>(count);
    if (epoch != g_epoch) return;
    c->epoch = epoch;
    g_cache = c.release();
    g_nodes_dict = g_cache->nodes_dict.ptr();
}

bool edge_cache_add(nb::handle graph, nb::handle edge, nb::handle registry) {
    if (g_busy) return false;
    Busy busy;
    if (g_cache && (g_cache->dead || graph_of(*g_cache).is_none())) drop_cache();
    if (!g_cache) return false;
    Cache &c = *g_cache;
    Names &n = names();
    Core &core_ = core();
    try {
        if (!plain_edge(edge) || !still_current(c, graph, registry)) {
            drop_cache();
            return false;
        }
    } catch (nb::python_error &) {
        // Raised by the registry or a type test, which the whole judgement asks the same: it passes
        // through as it would from there (asking again might answer otherwise).
        drop_cache();
        throw;
    }
    nb::object own = c.edges_list, nodes = c.nodes_dict;  // the graph's own, as just proven
    switch (quick_add(c, graph, edge, own, nodes)) {
        case Quick::done: return true;
        case Quick::forget: drop_cache(); return false;
        case Quick::judge: break;
    }
    GraphCtx ctx(graph, registry, 2);  // the new edge's two ends only
    if (!ctx.class_fast()) {
        drop_cache();
        return false;
    }
    nb::list single;
    single.append(edge);
    std::vector<EdgeRec> parsed = ctx.parse_edges(single);
    const EdgeRec &e = parsed.front();
    int s = c.node_index(e.sn.ptr()), t = c.node_index(e.tn.ptr());
    int sp = c.ports.intern(e.sp.ptr()), tp = c.ports.intern(e.tp.ptr());
    EdgeSet::Key key{{pair_key(s, sp), pair_key(t, tp)}};
    bool known_ends = ctx.node_of[static_cast<size_t>(e.src)].is_valid() && ctx.node_of[static_cast<size_t>(e.tgt)].is_valid();
    if (known_ends) {
        // The ends' definitions must be of the kind remembered, so that the edge can be kept afterwards.
        // A definition id that is not text is looked up by the whole judgement once with every equal id:
        // judged alone it could be answered otherwise.
        for (int x : {e.src, e.tgt}) {
            if (!PyUnicode_CheckExact(get_attr(ctx.node_of[static_cast<size_t>(x)], n.definition_id).ptr())) {
                drop_cache();
                return false;
            }
        }
        for (int x : {e.src, e.tgt}) {
            DefInfo *d = ctx.def_of(x);
            if (d && !d->fast) {
                drop_cache();
                return false;
            }
        }
    }
    nb::list issues;
    if (c.seen.contains(key)) {
        nb::object eid = get_attr(edge, n.id);
        issues.append(make_issue(core_.DUPLICATE_EDGE, cat({lit("Duplicate connection "), eid}), nb::none(), eid));
    } else {
        if (c.connected.contains({{pair_key(t, tp)}}))
            issues.append(make_issue(core_.INPUT_ALREADY_CONNECTED,
                                     cat({lit("Input "), qrepr(e.tn), lit("."), qrepr(e.tp),
                                          lit(" already has a connection")}),
                                     nb::none(), get_attr(edge, n.id)));
        validate_edges_impl(ctx, parsed, issues);
    }
    exported_input_issue(graph, edge, issues);
    if (nb::len(issues) > 0) raise_validation_error(nb::tuple(issues));
    // Accepted so far: every end is a node. Remember it before the cycle test commits the ranks.
    if (!unmoved(c, graph)) {  // host code above changed what the cache proved
        drop_cache();
        return false;
    }
    if (!watch_attributes(edge) || !note_node(c, s, ctx, e.src) || !note_node(c, t, ctx, e.tgt) ||
        !note_pair(c, ctx, e)) {
        drop_cache();
        return false;
    }
    if (c.link(s, t)) raise_edge_cycle(edge);
    c.seen.insert(key);
    c.connected.insert({{pair_key(t, tp)}});
    own.attr("append")(edge);
    c.count += 1;
    c.last_edge = nb::borrow(edge);
    return true;
}

}  // namespace corvane::arvelle
