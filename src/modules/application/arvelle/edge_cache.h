// What a graph's last successful edge insertion proved, kept so that the next insertion judges only the
// new edge. Edge insertion must judge the whole resulting edge list; when the list was found valid a
// moment ago and nothing that judgement read has changed since, the old edges give the same (empty)
// answer again, and only the new edge remains to be judged against them.
#pragma once

#include "graph_ctx.h"

namespace corvane::arvelle {

/// Adds `edge` to the graph through the remembered state when that state is still provably current.
/// Returns false, having changed nothing, when the caller must judge the whole candidate list itself;
/// otherwise the edge has been appended, or the validation error raised exactly as the whole judgement
/// would raise it.
bool edge_cache_add(nb::handle graph, nb::handle edge, nb::handle registry);

/// Remembers a candidate list that the whole judgement has just accepted (called before the append).
/// Forgets everything when the list's nodes or definitions are of a kind whose answers cannot be kept.
void edge_cache_remember(nb::handle graph, nb::handle registry, GraphCtx &ctx, const std::vector<EdgeRec> &edges,
                         nb::handle own_list, nb::handle edge);

/// Forgets the remembered state.
void edge_cache_forget();

/// Makes the record classes tell the cache when an instance's attribute dict or class is replaced
/// (called once, when the module loads).
void edge_cache_install();

}  // namespace corvane::arvelle
