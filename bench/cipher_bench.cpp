// Sealing and opening 32 KiB packets with every cipher, and every MAC where the cipher needs
// one. Figures are bytes of payload per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixed_keys.h"
#include "ssh/cipher.h"

namespace {

constexpr size_t kPayload = 32768;
constexpr size_t kRing = 64;  // packets sealed ahead for the open benchmark

ssh::DirectionKeys Keys(const std::string& cipher, const std::string& mac) {
  return bench::FixedKeys(*ssh::KeySizesFor(cipher, mac));
}

void Seal(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  auto keys = Keys(cipher, mac);
  auto sealer = ssh::NewSealer(cipher, mac, keys).value();
  ssh::Bytes payload(kPayload, 0x5a);
  ssh::Bytes out;
  out.reserve(kPayload + 128);
  uint32_t seq = 0;
  for (auto _ : state) {
    out.clear();
    sealer->Seal(seq++, payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
}

// Opens a ring of packets sealed beforehand; when it is used up, a fresh opener and a fresh
// ring are made outside the timed region (the cipher streams must stay in step).
void Open(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  auto keys = Keys(cipher, mac);
  ssh::Bytes payload(kPayload, 0x5a);
  std::vector<ssh::Bytes> ring(kRing);
  std::unique_ptr<ssh::PacketOpener> opener;
  auto refill = [&] {
    auto sealer = ssh::NewSealer(cipher, mac, keys).value();
    for (size_t i = 0; i < kRing; ++i) {
      ring[i].clear();
      sealer->Seal(static_cast<uint32_t>(i), payload, ring[i]);
    }
    opener = ssh::NewOpener(cipher, mac, keys).value();
  };
  refill();
  size_t next = 0;
  for (auto _ : state) {
    if (next == kRing) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    ssh::Bytes& p = ring[next];
    auto size = opener->PacketSize(static_cast<uint32_t>(next), std::span<uint8_t>(p.data(), opener->HeaderSize()));
    auto got = opener->Open(static_cast<uint32_t>(next), std::span<uint8_t>(p.data(), *size));
    if (!got.ok() || got->size() != kPayload) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(got->data());
    ++next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPayload));
}

void RegisterAll() {
  for (const auto& cipher : ssh::CipherNames()) {
    std::vector<std::string> macs = ssh::IsAead(cipher) ? std::vector<std::string>{""} : ssh::MacNames();
    for (const auto& mac : macs) {
      std::string label = mac.empty() ? cipher : cipher + "+" + mac;
      benchmark::RegisterBenchmark(("Seal/" + label).c_str(), Seal, cipher, mac);
      benchmark::RegisterBenchmark(("Open/" + label).c_str(), Open, cipher, mac);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
