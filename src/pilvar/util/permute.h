// Reordering a large array in place, without a second copy of its elements.
//
// Thread-safety: none; the caller owns the array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pilvar {

// Rearranges `items` so that items[k] holds what items[source[k]] held, for every k.
// `source` must be a permutation of 0 .. items.size() - 1 (std::invalid_argument otherwise;
// `items` is then unchanged). Each element is moved about once, following the cycles of the
// permutation, with one element of extra room.
template <class T>
void permute_in_place(std::vector<T>& items, const std::vector<std::uint32_t>& source) {
  const std::size_t n = items.size();
  if (source.size() != n) throw std::invalid_argument("permutation size differs from the array");
  std::vector<bool> done(n, false);
  for (std::uint32_t s : source) {
    if (s >= n || done[s]) throw std::invalid_argument("not a permutation");
    done[s] = true;
  }
  done.assign(n, false);
  for (std::size_t start = 0; start < n; ++start) {
    if (done[start] || source[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t k = start;
    while (true) {
      done[k] = true;
      const std::size_t from = source[k];
      if (from == start) {
        items[k] = std::move(held);
        break;
      }
      items[k] = std::move(items[from]);
      k = from;
    }
  }
}

}  // namespace pilvar
