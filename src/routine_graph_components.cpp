// Connected components of a network given as an edge list: union-find over the edges, then one
// component number per vertex in order of first appearance, with the size of each component.
// Runs on R's thread only, in one pass over the edges and two over the vertices; nothing is
// shared. The R caller has checked that every endpoint lies in 1..vertex_count. The R result
// is made once the native structures are gone, so R's long jump on an allocation failure
// skips no destructor.
#include "r_boundary.h"

#include <Rcpp.h>

#include <cstdint>
#include <vector>

namespace {

// Disjoint sets with union by size and path halving: near-constant time per operation.
class DisjointSets {
public:
  explicit DisjointSets(int n) : parent_(n), size_(n, 1) {
    for (int v = 0; v < n; ++v)
      parent_[v] = v;
  }

  int find(int v) {
    while (parent_[v] != v) {
      parent_[v] = parent_[parent_[v]];
      v = parent_[v];
    }
    return v;
  }

  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b)
      return;
    if (size_[a] < size_[b])
      std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

private:
  std::vector<int> parent_;
  std::vector<int> size_;
};

} // namespace

// Component of each vertex (1-based, numbered by the first vertex that belongs to it) and the
// size of each component, from 1-based endpoints.
// [[Rcpp::export]]
Rcpp::List cluster_components(int vertex_count, Rcpp::IntegerVector from, Rcpp::IntegerVector to) {
  std::vector<int> membership(static_cast<std::size_t>(vertex_count));
  std::vector<int> sizes;
  {
    DisjointSets sets(vertex_count);
    const R_xlen_t edges = from.size();
    const int *pf = from.begin(), *pt = to.begin();
    for (R_xlen_t e = 0; e < edges; ++e)
      sets.join(pf[e] - 1, pt[e] - 1);
    std::vector<int> number_of_root(static_cast<std::size_t>(vertex_count), 0);
    for (int v = 0; v < vertex_count; ++v) {
      int &number = number_of_root[static_cast<std::size_t>(sets.find(v))];
      if (number == 0) {
        sizes.push_back(0);
        number = static_cast<int>(sizes.size());
      }
      membership[static_cast<std::size_t>(v)] = number;
      ++sizes[static_cast<std::size_t>(number - 1)];
    }
  }
  return Rcpp::List(membership_list(membership, sizes,
                                    "cluster_components could not build its result of " +
                                        std::to_string(vertex_count) + " vertices"));
}
