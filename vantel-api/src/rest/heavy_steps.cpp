/*
 * Gives the pool at least one thread, even for zero, and joins it when destroyed.
 */
#include "vantel-api/src/rest/heavy_steps.hpp"

#include <algorithm>

namespace vantel_api::rest {

HeavySteps::HeavySteps(std::size_t threads, std::size_t threshold)
    : pool_(std::max<std::size_t>(1, threads)), threshold_(threshold) {}

HeavySteps::~HeavySteps() { pool_.join(); }

}  // namespace vantel_api::rest
