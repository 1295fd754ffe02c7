// Working-set matching on the class-load path: a 10-step set and a 60-byte class name.
#include <benchmark/benchmark.h>

#include <cstring>

#include "workingset/workingset.h"

namespace {

const char* kExpression =
    "[+com/example/** -com/example/test/* +org/shop/cart/** -org/shop/cart/internal/* "
    "+net/lib/util/Log +net/lib/io/* -net/lib/io/Debug +app/** -app/gen/** "
    "+com/example/service/impl/order/*]";

void BM_AcceptTenSteps(benchmark::State& state, const char* name) {
  CompoundClassSet* set = parseWorkingSet(kExpression);
  if (set->operations.size() != 10) state.SkipWithError("the expression should have 10 steps");
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    bool accepted = set->accept(name);
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["name_bytes"] = static_cast<double>(std::strlen(name));
}

// Decided by the last step: the cost of a single step.
const char* kDecidedLast = "com/example/service/impl/order/OrderRepositoryFactoryImpl123";
// Named by no step: every step is tried.
const char* kNamedByNone = "io/vendor/framework/internal/reflect/GeneratedAccessor000042";
// Shares long prefixes with several steps and is decided by the first step, tried last.
const char* kSharedPrefix = "com/example/test/integration/fixtures/OrderFixtureFactory012";

}  // namespace

BENCHMARK_CAPTURE(BM_AcceptTenSteps, decided_by_last_step, kDecidedLast);
BENCHMARK_CAPTURE(BM_AcceptTenSteps, named_by_no_step, kNamedByNone);
BENCHMARK_CAPTURE(BM_AcceptTenSteps, shared_prefix, kSharedPrefix);

BENCHMARK_MAIN();
