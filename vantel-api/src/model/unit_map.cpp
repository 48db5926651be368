/*
 * Stores and looks up unit models under a key whose hash folds the id, then the major number, into
 * a random seed shared by the whole process.
 */
#include "vantel-api/src/model/unit_map.hpp"

#include <functional>
#include <random>

namespace vantel_api::model {
namespace {

uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// splitmix64's finaliser: spreads the seed into every bit of the result.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::size_t UnitKeyHash::operator()(const UnitKey& k) const noexcept {
  const uint64_t h = std::hash<std::string>{}(k.id);
  // The inner mix spreads the id's hash before the major number goes in; the outer one then makes
  // v1 and v2 of one id differ in more than their low bits.
  return static_cast<std::size_t>(mix(mix(h ^ process_seed()) ^ k.major));
}

void UnitMap::insert(UnitKey key, UnitModel model) {
  map_.insert_or_assign(std::move(key), std::move(model));
}

const UnitModel* UnitMap::find(const UnitKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace vantel_api::model
