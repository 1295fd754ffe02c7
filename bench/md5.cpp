// Our MD5 beside OpenSSL's on class-sized and larger buffers.
#include "support/md5.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

// The fixed seed gives equal bytes for equal sizes, so all three benchmarks digest identical data
// at each size.
std::string input(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_Md5Ours(benchmark::State& state) {
  std::string data = input(static_cast<size_t>(state.range(0)));
  unsigned char sig[16];
  for (auto _ : state) {
    md5_buffer(data.data(), static_cast<unsigned int>(data.size()), sig);
    // Passing sig here and clobbering memory afterwards makes each pass's digest count as used, so
    // the compiler cannot drop the call.
    benchmark::DoNotOptimize(sig);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The EVP one-call digest, as close to a plain MD5() call as OpenSSL 3 allows.
void BM_Md5OpenSsl(benchmark::State& state) {
  std::string data = input(static_cast<size_t>(state.range(0)));
  unsigned char sig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Looked up once, outside the timed loop; the digest call itself still sets up a context on each
  // pass.
  const EVP_MD* md = EVP_md5();
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), sig, &len, md, nullptr);
    benchmark::DoNotOptimize(sig);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same OpenSSL transform without EVP's per-call context set-up.
void BM_Md5OpenSslReusedContext(benchmark::State& state) {
  std::string data = input(static_cast<size_t>(state.range(0)));
  unsigned char sig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_md5();
  for (auto _ : state) {
    // Finalising ends a digest, so the shared context must be initialised again before each pass's
    // update.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, sig, &len);
    benchmark::DoNotOptimize(sig);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// MD5 pads to whole 64-byte blocks: 64 bytes take 2 blocks, 4096 take 65 and 65536 take 1025, so
// padding and per-call costs weigh most at the smallest size.
BENCHMARK(BM_Md5Ours)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Md5OpenSsl)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Md5OpenSslReusedContext)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
