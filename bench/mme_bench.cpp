// Benchmark driver for large mixed-model equations: generates a model (animal model over a
// pedigree with a fixed factor and a permanent-environment term, y = mu + animal + e over a
// randomly mating population, the same with sires from a few breeding males (randmate), two crossed random factors, or a 2-D grid), assembles it with the
// engine's store and assembly kernel, adds the inverse variance matrices, orders it and absorbs
// it, and reports equations, factor cells, times (wall and process CPU seconds of the second of
// two absorptions, as a fit's later iterations see them) and peak memory.
// With an output stem it also writes the coefficient matrix C (lower triangle, the response left
// out) and the elimination order for the R comparison script.
//
//   mme_bench <animal|pedigree|randmate|crossed|grid> <size> [eqorder] [threads] [stem] [flags]
//
// flags, comma-separated: "single" eliminates every sparse equation alone (control entry 61 = 1)
// instead of in pairs and supernodes, and the inverse-element pass forms no nodes; "inverse"
// also times the inverse-element pass over the factor (elements of the inverse on the factor's
// pattern, the store rebuilt after it); "optblas" sends BLAS calls to OpenBLAS instead of the
// reference routines that fits use unless told otherwise; "orderonly" stops after the ordering
// and prints its wall and CPU seconds, the pool top and a fingerprint of the permutation (to
// check that a change of the ordering leaves its result alone); "latency" then runs the ordering,
// the absorption and (with "inverse") the inverse pass again, R saying stop (the engine's
// interrupt callback) at 0.1, 0.3, ..., 0.9 of each pass's time, and prints the longest time from
// then to the pass's end (stop_order_s, stop_absorb_s, stop_inverse_s).
// Sizes: animals (animal, pedigree); levels of each crossed factor; grid side.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/ai/inverse_elements.h"
#include "engine/model/messages/error_handler.h"
#include "engine/equations/absorber.h"
#include "engine/equations/assembly.h"
#include "engine/equations/coef_store.h"
#include "engine/equations/ordering_setup.h"
#include "engine/model/records/control.h"
#include "engine/model/iteration/node_buffers.h"
#include "doubles/r_callbacks_double.h"
#include "engine/model/state/fit_context.h"

namespace {

using Entry = std::pair<int32_t, double>;

struct Model {
  std::string name;
  int32_t n = 0, nd = 0;
  std::vector<int32_t> term_sizes;  // from equation 2
  std::vector<std::vector<Entry>> records;
  // Lower-triangle elements (i >= j, i sparse) of the inverse variance matrices.
  std::vector<std::pair<std::pair<int32_t, int32_t>, double>> ginv;
};

// Animal model: `animals` over 10 generations in herds of 50 animals per generation; dams from
// the same herd in the three generations before, sires from a pool of artificial-insemination
// sires of the previous generation (each herd using 3 of them per generation); 5% unknown
// parents. Fixed factor of 180 levels (recorded generation x region, dense), animal term with A-inverse
// (ratio 2), permanent environment of the recorded animals (ratio 3), two records per animal
// outside the founders.
Model animal(int32_t animals) {
  Model m;
  m.name = "animal";
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int32_t gens = 10, herd_size = 50, groups = 20 * (gens - 1);
  const int32_t per_gen = std::max(herd_size, animals / gens);
  const int32_t herds = std::max(1, per_gen / herd_size);
  const int32_t pool = std::max(20, per_gen / 500);
  m.nd = 1 + groups;
  const int32_t a0 = m.nd;  // animal a at equation a0 + a
  auto gen_of = [&](int32_t a) { return (a - 1) / per_gen; };
  auto herd_of = [&](int32_t a) { return ((a - 1) % per_gen) % herds; };
  std::vector<int32_t> sire(static_cast<std::size_t>(animals) + 1, 0), dam(sire);
  std::vector<int32_t> sires, herd_sires;
  for (int32_t g = 1; g * per_gen < animals + per_gen && g < gens + 1; ++g) {
    const int32_t first = g * per_gen + 1;
    if (first > animals) break;
    sires.clear();
    for (int32_t k = 0; k < pool; ++k) sires.push_back((g - 1) * per_gen + 1 + static_cast<int32_t>(u(gen) * per_gen));
    herd_sires.assign(static_cast<std::size_t>(herds) * 3, 0);
    for (auto& s : herd_sires) s = sires[static_cast<std::size_t>(u(gen) * pool)];
    for (int32_t a = first; a <= std::min(animals, first + per_gen - 1); ++a) {
      const int32_t h = herd_of(a);
      if (u(gen) >= 0.05) sire[static_cast<std::size_t>(a)] = herd_sires[static_cast<std::size_t>(h * 3 + static_cast<int32_t>(u(gen) * 3))];
      if (u(gen) >= 0.05) {
        // A dam of the same herd from the last three generations.
        const int32_t back = 1 + static_cast<int32_t>(u(gen) * std::min(3, g));
        const int32_t slot = h + herds * static_cast<int32_t>(u(gen) * (per_gen / herds));
        const int32_t d = (g - back) * per_gen + 1 + std::min(slot, per_gen - 1);
        if (d != sire[static_cast<std::size_t>(a)] && gen_of(d) < g) dam[static_cast<std::size_t>(a)] = d;
      }
    }
  }
  const int32_t recorded = std::max(0, animals - per_gen);
  const int32_t pe0 = a0 + animals;  // permanent environment of the k-th recorded animal
  m.n = pe0 + recorded;
  m.term_sizes = {groups, animals, recorded};
  const double ratio_a = 2.0, ratio_pe = 3.0;
  for (int32_t a = 1; a <= animals; ++a) {
    const int32_t s = sire[static_cast<std::size_t>(a)], d = dam[static_cast<std::size_t>(a)];
    const double k = (s && d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    std::vector<Entry> c = {{a0 + a, 1.0}};
    if (s) c.push_back({a0 + s, -0.5});
    if (d) c.push_back({a0 + d, -0.5});
    for (const auto& [i, x] : c)
      for (const auto& [j, y] : c)
        if (i >= j) m.ginv.push_back({{i, j}, ratio_a * k * x * y});
  }
  for (int32_t r = 1; r <= recorded; ++r) m.ginv.push_back({{pe0 + r, pe0 + r}, ratio_pe});
  m.records.reserve(static_cast<std::size_t>(2 * recorded));
  for (int32_t r = 1; r <= recorded; ++r) {
    const int32_t a = per_gen + r;
    for (int rec = 0; rec < 2; ++rec) {
      const int32_t g = 2 + ((gen_of(a) - 1) * 20 + herd_of(a) % 20) % groups;
      m.records.push_back({{1, 10.0 + u(gen)}, {g, 1.0}, {a0 + a, 1.0}, {pe0 + r, 1.0}});
    }
  }
  return m;
}

// Adds the A-inverse of a pedigree (parents numbered below their offspring, 0 unknown) for the
// animal term at equations a0 + 1.., scaled by `ratio`.
void add_ainverse(Model& m, const std::vector<int32_t>& sire, const std::vector<int32_t>& dam, int32_t a0,
                  double ratio) {
  for (std::size_t a = 1; a < sire.size(); ++a) {
    const int32_t s = sire[a], d = dam[a];
    const double k = (s && d) ? 2.0 : (s || d) ? 4.0 / 3.0 : 1.0;
    std::vector<Entry> c = {{a0 + static_cast<int32_t>(a), 1.0}};
    if (s) c.push_back({a0 + s, -0.5});
    if (d) c.push_back({a0 + d, -0.5});
    for (const auto& [i, x] : c)
      for (const auto& [j, y] : c)
        if (i >= j) m.ginv.push_back({{i, j}, ratio * k * x * y});
  }
}

// y = mu + animal + e over a randomly mating population: 10 generations, parents from the three
// generations before, up to 500 sires per generation, dams drawn from the whole pool, 5% unknown
// parents, one record per animal. Far more fill than the herd model above.
Model pedigree(int32_t animals) {
  Model m;
  m.name = "pedigree";
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int32_t per_gen = std::max(1, animals / 10);
  std::vector<int32_t> sire(static_cast<std::size_t>(animals) + 1, 0), dam(sire), males;
  for (int32_t a = per_gen + 1; a <= animals; ++a) {
    const int32_t g = (a - 1) / per_gen;
    const int32_t lo = std::max(0, g - 3) * per_gen + 1, span = g * per_gen - lo + 1;
    if ((a - 1) % per_gen == 0) {
      males.clear();
      for (int32_t k = 0; k < std::min(500, span); ++k) males.push_back(lo + static_cast<int32_t>(u(gen) * span));
    }
    if (u(gen) >= 0.05) sire[static_cast<std::size_t>(a)] = males[static_cast<std::size_t>(u(gen) * males.size())];
    if (u(gen) >= 0.05) {
      const int32_t d = lo + static_cast<int32_t>(u(gen) * span);
      if (d != sire[static_cast<std::size_t>(a)]) dam[static_cast<std::size_t>(a)] = d;
    }
  }
  m.nd = 2;
  m.n = 2 + animals;
  m.term_sizes = {1, animals};
  add_ainverse(m, sire, dam, 2, 2.0);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t a = 1; a <= animals; ++a) m.records.push_back({{1, 10.0 + z(gen)}, {2, 1.0}, {2 + a, 1.0}});
  return m;
}

// y = sex + animal + e over random mating across generations: 10 generations of equal
// size, half of each sex; about 15% of the males of each generation breed, and each animal's sire
// is one of the breeding males of the three generations before, its dam any female of those
// generations; 8% of sires and of dams unknown; records on all but the founders. Fills the factor
// far more than a herd pedigree.
Model randmate(int32_t animals) {
  Model m;
  m.name = "randmate";
  std::mt19937 gen(13);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int32_t gens = 10, per_gen = std::max(2, animals / gens);
  std::vector<int32_t> sire(static_cast<std::size_t>(animals) + 1, 0), dam(sire), breeders, females;
  std::vector<char> male(static_cast<std::size_t>(animals) + 1, 0);
  for (int32_t a = 1; a <= animals; ++a) male[static_cast<std::size_t>(a)] = u(gen) < 0.5;
  auto pick = [&](const std::vector<int32_t>& v) { return v[static_cast<std::size_t>(u(gen) * static_cast<double>(v.size()))]; };
  for (int32_t a = per_gen + 1; a <= animals; ++a) {
    const int32_t g = (a - 1) / per_gen;
    if ((a - 1) % per_gen == 0 || breeders.empty()) {
      breeders.clear();
      females.clear();
      for (int32_t b = std::max(0, g - 3) * per_gen + 1; b <= g * per_gen; ++b) {
        // Whether a male breeds is drawn once for him: the same 15% serve every later generation.
        const bool breeds = male[static_cast<std::size_t>(b)] && (static_cast<uint32_t>(b) * 2654435761u) % 1000u < 150u;
        if (breeds) breeders.push_back(b);
        else if (!male[static_cast<std::size_t>(b)]) females.push_back(b);
      }
    }
    if (!breeders.empty() && u(gen) >= 0.08) sire[static_cast<std::size_t>(a)] = pick(breeders);
    if (!females.empty() && u(gen) >= 0.08) dam[static_cast<std::size_t>(a)] = pick(females);
  }
  m.nd = 3;
  m.n = 3 + animals;
  m.term_sizes = {2, animals};
  add_ainverse(m, sire, dam, 3, 2.0);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int32_t a = per_gen + 1; a <= animals; ++a)
    m.records.push_back({{1, 10.0 + z(gen)}, {male[static_cast<std::size_t>(a)] ? 3 : 2, 1.0}, {3 + a, 1.0}});
  return m;
}

// Two crossed random factors of `levels` levels each, an intercept, 3 records per level of the
// first factor in random cells.
Model crossed(int32_t levels) {
  Model m;
  m.name = "crossed";
  std::mt19937 gen(8);
  std::uniform_int_distribution<int32_t> lv(0, levels - 1);
  std::normal_distribution<double> z(0.0, 1.0);
  m.nd = 2;
  m.n = 2 + 2 * levels;
  m.term_sizes = {1, levels, levels};
  for (int32_t i = 3; i <= m.n; ++i) m.ginv.push_back({{i, i}, 1.5});
  for (int64_t r = 0; r < 3 * static_cast<int64_t>(levels); ++r)
    m.records.push_back({{1, z(gen)}, {2, 1.0}, {3 + lv(gen), 1.0}, {3 + levels + lv(gen), 1.0}});
  return m;
}

// side x side grid of random effects with a first-neighbour precision, an intercept, one record
// per cell.
Model grid(int32_t side) {
  Model m;
  m.name = "grid";
  std::normal_distribution<double> z(0.0, 1.0);
  std::mt19937 gen(9);
  m.nd = 2;
  m.n = 2 + side * side;
  m.term_sizes = {1, side * side};
  auto id = [&](int32_t i, int32_t j) { return 3 + i * side + j; };
  for (int32_t i = 0; i < side; ++i)
    for (int32_t j = 0; j < side; ++j) {
      const int32_t a = id(i, j);
      int32_t deg = 0;
      if (i > 0) {
        m.ginv.push_back({{a, id(i - 1, j)}, -1.0});
        ++deg;
      }
      if (j > 0) {
        m.ginv.push_back({{a, id(i, j - 1)}, -1.0});
        ++deg;
      }
      deg += (i + 1 < side) + (j + 1 < side);
      m.ginv.push_back({{a, a}, deg + 0.1});
      m.records.push_back({{1, z(gen)}, {2, 1.0}, {a, 1.0}});
    }
  return m;
}

// The inverse-element pass over the absorbed factor in `a`, with work arrays sized from it.
// Returns the pass's fault; `panelled` the nodes it gathered in panels of columns.
int32_t inverse_pass(mme::Absorption& a, int32_t n, int32_t nd, int32_t threads, bool nodes,
                     lumexa::NodeBuffers& kept, int32_t& panelled) {
  int64_t longest = 1;
  for (int32_t i = nd + 1; i <= n; ++i) longest = std::max(longest, a.ends(i) - a.ends(i - 1));
  const int64_t len = std::max<int64_t>({longest, n, nd}) + 1;
  const int64_t cols = std::max(1, std::min(threads, 24));
  std::vector<double> w(static_cast<std::size_t>(len)), work(static_cast<std::size_t>(len * cols)),
      scratch(static_cast<std::size_t>(n)), rbuf(static_cast<std::size_t>(len));
  std::vector<int32_t> iwork(3 * static_cast<std::size_t>(n)), ibuf(2 * static_cast<std::size_t>(len));
  ai::InverseElements x;
  x.factor = a.factor();
  x.ctx = a.ctx;
  x.threads = threads;
  x.nodes = nodes;
  x.kept = &kept;
  x.w = lumexa::View1<double>(w.data(), len);
  x.work = lumexa::View2<double>(work.data(), len, cols);
  x.scratch = lumexa::View1<double>(scratch.data(), n);
  x.iwork = lumexa::View1<int32_t>(iwork.data(), 3 * static_cast<int64_t>(n));
  x.ibuf = lumexa::View1<int32_t>(ibuf.data(), 2 * len);
  x.rbuf = lumexa::View1<double>(rbuf.data(), len);
  const int32_t fault = ai::w6vwva_inverse(x);
  panelled = x.panelled;
  return fault;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of the whole process (all threads): on a loaded machine the wall clock also counts
// the waits for a core.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// CPU seconds of the calling thread: on many threads, the serial stretches plus its share of the
// parallel ones, which neither the load nor idle team members inflate.
double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Adds v to element (i, j), j <= i, i sparse.
bool add_element(mme::Store& s, int32_t i, int32_t j, double v) {
  const int64_t h = s.head(i);
  if (s.links.next(h) == -1 && mme::w6vlld(s.vals, s.links, s.count, h, i, 0.0) != 0) return false;
  int32_t cursor = static_cast<int32_t>(h);
  return mme::w6vlli(s.vals, s.links, s.count, cursor, j, v) == 0;
}

// Assembles the model into a store over `words`; false when it does not fit.
bool assemble(error_handler_type::error_handler& err, const Model& m, std::vector<double>& words, mme::Store& s) {
  s = mme::bind_store(words.data(), static_cast<int64_t>(words.size()), m.nd, m.n);
  if (s.capacity < 1 || !mme::reset_store(s)) return false;
  std::vector<double> eqw(8, 0.0), val(8, 0.0);
  std::vector<int64_t> start = {0, 0};
  for (const auto& rec : m.records) {
    const int64_t k = static_cast<int64_t>(rec.size());
    mme::DesignRows rows;
    rows.eq = lumexa::IntView1(eqw.data(), 16);
    for (int64_t a = 0; a < k; ++a) {
      rows.eq.set(a + 1, rec[static_cast<std::size_t>(a)].first);
      val[static_cast<std::size_t>(a)] = rec[static_cast<std::size_t>(a)].second;
    }
    rows.val = lumexa::View1<const double>(val.data(), k);
    if (mme::add_design_products(err, s, rows, mme::PairArray(), 1, k, 1.0, "Out of Memory forming SSP") != 0) return false;
  }
  for (const auto& [ij, v] : m.ginv)
    if (!add_element(s, ij.first, ij.second, v)) return false;
  return s.count <= s.capacity / 3;
}

void write_matrix(const mme::Store& s, const std::string& path) {
  std::vector<int32_t> ii, jj;
  std::vector<double> xx;
  for (int32_t i = 2; i <= s.ndense; ++i)
    for (int32_t j = 2; j <= i; ++j)
      if (s.d(i, j) != 0.0) {
        ii.push_back(i - 1);
        jj.push_back(j - 1);
        xx.push_back(s.d(i, j));
      }
  for (int32_t e = s.ndense + 1; e <= s.n; ++e) {
    int64_t c = s.head(e);
    if (s.links.next(c) < 0) continue;
    for (; c >= 1; c = s.links.next(c)) {
      const int32_t j = s.links.col(c);
      if (j >= 2 && s.vals(c) != 0.0) {
        ii.push_back(e - 1);
        jj.push_back(j - 1);
        xx.push_back(s.vals(c));
      }
      if (s.links.next(c) == 0) break;
    }
  }
  std::ofstream f(path, std::ios::binary);
  const int32_t dim = s.n - 1;
  const int64_t nnz = static_cast<int64_t>(xx.size());
  f.write(reinterpret_cast<const char*>(&dim), 4);
  f.write(reinterpret_cast<const char*>(&nnz), 8);
  f.write(reinterpret_cast<const char*>(ii.data()), 4 * nnz);
  f.write(reinterpret_cast<const char*>(jj.data()), 4 * nnz);
  f.write(reinterpret_cast<const char*>(xx.data()), 8 * nnz);
}

// One absorption's store and arrays over `words` workspace words, the model assembled into it
// and the equations in `order`; `ok` false when the store cannot hold the model.
struct AbsorbRun {
  std::vector<double> aw, ow, iv, pm, iwk, piv, soln, scr, tss;
  std::vector<int64_t> keys, ends;
  std::vector<int32_t> tcount, wald;
  mme::Store s2;
  mme::Absorption a;
  bool ok = false;

  AbsorbRun(const Model& m, mme::OrderPairs order, int64_t words, lumexa::FitContext& ctx, int32_t threads,
            bool supernodes) {
    const int32_t n = m.n;
    aw.assign(static_cast<std::size_t>(words), 0.0);
    if (!assemble(ctx.einfo, m, aw, s2)) return;
    ok = true;
    ow.assign(static_cast<std::size_t>(n) + 1, 0.0);
    iv = pm = ow;
    iwk.assign(ow.size() * 2, 0.0);
    mme::OrderPairs ord(ow.data(), n);
    int32_t e = 1;
    ord.set(1, 0, 1);
    for (std::size_t t = 0; t < m.term_sizes.size(); ++t)
      for (int32_t k = 0; k < m.term_sizes[t]; ++k) ord.set_first(++e, static_cast<int32_t>(t) + 1);
    for (int32_t p = 1; p <= n; ++p) ord.set_second(p, order.second(p));
    keys.assign(static_cast<std::size_t>(n) + 1, 0);
    ends.assign(static_cast<std::size_t>(n), 0);
    keys[0] = -1;
    piv.assign(static_cast<std::size_t>(n), 0.0);
    soln.assign(2 * static_cast<std::size_t>(n), 0.0);
    scr.assign(static_cast<std::size_t>(n), 0.0);
    tss.assign(m.term_sizes.size(), 0.0);
    tcount.assign(m.term_sizes.size(), 0);
    wald.assign(4, 0);
    a.ctx = &ctx;
    a.store = &s2;
    a.term_sizes = lumexa::View1<const int32_t>(m.term_sizes.data(), static_cast<int64_t>(m.term_sizes.size()));
    a.order = ord;
    a.invmap = mme::PairArray(iv.data(), n);
    a.posmap = mme::PairArray(pm.data(), n);
    a.iwork = mme::PairArray(iwk.data(), 2 * static_cast<int64_t>(n));
    a.key = mme::RowKeys(keys.data(), n + 1, 0);
    a.ends = lumexa::View1<int64_t>(ends.data(), n);
    a.pivots = lumexa::View1<double>(piv.data(), n);
    a.soln = lumexa::View1<double>(soln.data(), n);
    a.scratch = lumexa::View1<double>(scr.data(), n);
    a.term_ss = lumexa::View1<double>(tss.data(), static_cast<int64_t>(tss.size()));
    a.term_count = lumexa::View1<int32_t>(tcount.data(), static_cast<int64_t>(tcount.size()));
    a.wald = lumexa::View1<int32_t>(wald.data(), 4);
    a.threads = threads;
    a.supernode_switch = supernodes ? 0 : 1;
  }
};

// Seconds from the moment R says stop to the end of `pass`, R saying stop `after` seconds into it
// (after `prepare`, untimed); the context is the pass's own, at the fit's pace. -1 when the pass
// ended before that moment.
template <class Prepare, class Pass>
double stop_latency(double after, Prepare prepare, Pass pass) {
  prepare();
  lumexa::FitContext ctx;
  const auto t0 = std::chrono::steady_clock::now();
  const auto when = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(after));
  test_doubles::interrupt_hook() = [when](char*, int) { return std::chrono::steady_clock::now() >= when ? 1 : 0; };
  pass(ctx);
  const auto t1 = std::chrono::steady_clock::now();
  test_doubles::interrupt_hook() = nullptr;
  if (!ctx.interrupt.stopped()) return -1.0;
  return std::chrono::duration<double>(t1 - when).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mme_bench <animal|pedigree|randmate|crossed|grid> <size> [eqorder] [threads] [stem] [flags]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int32_t size = std::atoi(argv[2]);
  const int32_t method = argc > 3 ? std::atoi(argv[3]) : 1;
  const int32_t threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::string stem = argc > 5 ? argv[5] : "";
  const std::string flags = argc > 6 ? "," + std::string(argv[6]) + "," : "";
  const bool supernodes = flags.find(",single,") == std::string::npos;
  const bool inverse = flags.find(",inverse,") != std::string::npos;
  lumexa::FitContext context;
  context.options.use_van_blas = flags.find(",optblas,") == std::string::npos;
  omp_set_num_threads(std::max(threads, 1));

  const Model m = kind == "animal"     ? animal(size)
                  : kind == "pedigree" ? pedigree(size)
                  : kind == "randmate" ? randmate(size)
                  : kind == "crossed"  ? crossed(size)
                                       : grid(size);
  const int32_t n = m.n, nd = m.nd;

  // Assembly, growing the store until the model fits.
  int64_t words = 16 * (static_cast<int64_t>(m.records.size()) * 6 + static_cast<int64_t>(m.ginv.size()) + n) + 1000;
  std::vector<double> store_words;
  mme::Store st;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    store_words.assign(static_cast<std::size_t>(words), 0.0);
    if (assemble(context.einfo, m, store_words, st)) break;
    words *= 2;
  }
  const double t_assembly = seconds_since(t0);
  const int64_t cells = st.count;
  if (!stem.empty()) write_matrix(st, stem + ".cmat");

  // Ordering.
  int32_t fault = 0;
  std::vector<double> order_w(static_cast<std::size_t>(n) + 1, 0.0);
  mme::OrderPairs order(order_w.data(), n);
  int64_t pool_cap = 4 * cells + 4 * static_cast<int64_t>(n);
  // A large model's pool and workspace can be given (MME_BENCH_POOL cells, MME_BENCH_WORDS words)
  // so that the doubling does not repeat the ordering or overshoot the memory.
  if (const char* v = std::getenv("MME_BENCH_POOL")) pool_cap = std::max(pool_cap, static_cast<int64_t>(std::atof(v)));
  double t_order = 0.0, c_order = 0.0, m_order = 0.0;
  int64_t pool_top = 0;
  // The ordering into `into` with a pool of `cap` cells; `ctx` gives the messages and the watch.
  auto order_with = [&](lumexa::FitContext& ctx, int64_t cap, mme::OrderPairs into, int32_t& f) {
    std::vector<double> pool_w(static_cast<std::size_t>(cap) + 1), iw_w(static_cast<std::size_t>(n) + 1),
        isz_w(static_cast<std::size_t>(n) + 1), fl_w(static_cast<std::size_t>(n) + 1),
        bk_w(static_cast<std::size_t>(std::max(n, 500)) / 2 + 2);
    mme::OrderingWork w;
    w.pool = mme::CellLinks(pool_w.data(), cap);
    w.capacity = cap;
    w.iw = mme::PairArray(iw_w.data(), n);
    w.isz = mme::PairArray(isz_w.data(), n);
    w.flags = mme::PairArray(fl_w.data(), n);
    w.buckets = lumexa::IntView1(bk_w.data(), std::max(n, 500));
    w.err = &ctx.einfo;
    w.interrupt = &ctx.interrupt;
    w.threads = threads;
    mme::OrderingInput in;
    in.vals = lumexa::View1<const double>(st.vals.data(), st.vals.size());
    in.links = st.links;
    in.cells = st.count;
    in.ndense = nd;
    in.n = n;
    in.terms.count = static_cast<int32_t>(m.term_sizes.size());
    in.terms.size = lumexa::View1<const int32_t>(m.term_sizes.data(), static_cast<int64_t>(m.term_sizes.size()));
    in.method = method;
    f = 0;
    return mme::w6veorb(in, w, into, f);
  };
  for (;;) {
    t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_now(), m0 = thread_cpu_now();
    pool_top = order_with(context, pool_cap, order, fault);
    t_order = seconds_since(t0);
    c_order = cpu_now() - c0;
    m_order = thread_cpu_now() - m0;
    if (fault == 0) break;
    pool_cap *= 2;
  }
  if (flags.find(",orderonly,") != std::string::npos) {
    // The ordering alone, with a fingerprint of the permutation to compare builds by.
    uint64_t h = 1469598103934665603ull;
    for (int32_t p = 1; p <= n; ++p) h = (h ^ static_cast<uint32_t>(order.second(p))) * 1099511628211ull;
    std::printf("model=%s size=%d equations=%d cells=%lld order_s=%.3f order_cpu_s=%.3f order_main_cpu_s=%.3f pool_top=%lld fault=%d "
                "order_hash=%016llx peak_rss_mb=%.1f\n",
                m.name.c_str(), size, n, static_cast<long long>(cells), t_order, c_order, m_order, static_cast<long long>(pool_top), fault,
                static_cast<unsigned long long>(h), static_cast<double>(peak_rss_kb()) / 1024.0);
    return fault == 0 ? 0 : 1;
  }
  if (!stem.empty()) {
    std::ofstream f(stem + ".order", std::ios::binary);
    // Elimination order of C's equations (the response left out), first eliminated first.
    std::vector<int32_t> elim;
    for (int32_t p = n; p >= 2; --p) elim.push_back(order.second(p) - 1);
    f.write(reinterpret_cast<const char*>(elim.data()), 4 * static_cast<int64_t>(elim.size()));
  }

  // Absorption, growing the workspace until the factor fits; then once more on the grown
  // workspace with the inverse pass's node buffers kept, as a fit's later iterations run, and
  // that second round is the one timed.
  int64_t abs_words = 8 * cells + 1000;
  if (const char* v = std::getenv("MME_BENCH_WORDS")) abs_words = std::max(abs_words, static_cast<int64_t>(std::atof(v)));
  lumexa::NodeBuffers kept;
  int32_t round = 0;
  double t_absorb = 0.0, t_inverse = -1.0, logdet = 0.0, c_absorb = 0.0, c_inverse = -1.0, m_absorb = 0.0,
         m_inverse = -1.0;
  int64_t factor_cells = 0;
  int32_t nsing = 0, afault = 0, ifault = 0, panelled = 0;
  double trace_ci = 0.0, sum_ci = 0.0;  // checks that a change of the pass leaves Ci alone
  for (;;) {
    AbsorbRun run(m, order, abs_words, context, threads, supernodes);
    if (!run.ok) {
      abs_words *= 2;
      continue;
    }
    mme::Absorption& a = run.a;
    const mme::Store& s2 = run.s2;
    const std::vector<int64_t>& ends = run.ends;
    context.einfo = error_handler_type::error_handler();
    t0 = std::chrono::steady_clock::now();
    double c0 = cpu_now(), m0 = thread_cpu_now();
    afault = mme::w6vxxail(a);
    t_absorb = seconds_since(t0);
    c_absorb = cpu_now() - c0;
    m_absorb = thread_cpu_now() - m0;
    if (afault == 0 && !context.einfo.fatal) {
      logdet = a.logdet;
      nsing = a.nsing;
      factor_cells = ends[static_cast<std::size_t>(n - 1)] - ends[static_cast<std::size_t>(nd - 1)];
      if (inverse) {
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_now();
        m0 = thread_cpu_now();
        ifault = inverse_pass(a, n, nd, threads, supernodes, kept, panelled);
        t_inverse = seconds_since(t0);
        c_inverse = cpu_now() - c0;
        m_inverse = thread_cpu_now() - m0;
        // The rebuilt rows need room below the factor: grow the workspace and start again.
        if (ifault != 0 && abs_words <= (int64_t{1} << 30)) {
          abs_words *= 2;
          continue;
        }
        trace_ci = sum_ci = 0.0;
        for (int32_t e = 2; e <= n; ++e) trace_ci += a.pivots(e);
        for (int64_t c = a.ends(nd) + 1; c <= a.ends(n); ++c) sum_ci += s2.vals(c);
      }
      if (++round == 2) break;
      continue;
    }
    abs_words *= 2;
    if (abs_words > (int64_t{1} << 31)) break;
  }
  // The latency of an interrupt in each pass: R says stop at tenths of the pass's time.
  std::string latency;
  if (flags.find(",latency,") != std::string::npos && afault == 0) {
    auto worst = [](double t, auto prepare, auto pass) {
      double w = -1.0;
      for (int k = 1; k <= 9; k += 2) w = std::max(w, stop_latency(0.1 * k * t, prepare, pass));
      return w;
    };
    std::vector<double> ow2(static_cast<std::size_t>(n) + 1, 0.0);
    const double l_order = worst(t_order, [] {}, [&](lumexa::FitContext& ctx) {
      int32_t f = 0;
      order_with(ctx, pool_cap, mme::OrderPairs(ow2.data(), n), f);
    });
    std::unique_ptr<AbsorbRun> run;
    lumexa::FitContext quiet;  // an absorption that R does not stop, for the inverse pass
    const double l_absorb = worst(t_absorb, [&] { run = std::make_unique<AbsorbRun>(m, order, abs_words, quiet, threads, supernodes); },
                                  [&](lumexa::FitContext& ctx) {
                                    run->a.ctx = &ctx;
                                    mme::w6vxxail(run->a);
                                  });
    double l_inverse = -1.0;
    if (inverse) {
      l_inverse = worst(t_inverse,
                        [&] {
                          run = std::make_unique<AbsorbRun>(m, order, abs_words, quiet, threads, supernodes);
                          mme::w6vxxail(run->a);
                        },
                        [&](lumexa::FitContext& ctx) {
                          run->a.ctx = &ctx;
                          lumexa::NodeBuffers own;
                          int32_t p = 0;
                          inverse_pass(run->a, n, nd, threads, supernodes, own, p);
                        });
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, " stop_order_s=%.3f stop_absorb_s=%.3f stop_inverse_s=%.3f", l_order, l_absorb,
                  l_inverse);
    latency = buf;
  }
  // Factor cells of C proper: each sparse row less its right-hand-side cell, plus the dense block.
  const int64_t factor_nnz = factor_cells - (n - nd) + static_cast<int64_t>(nd - 1) * nd / 2;
  std::printf(
      "model=%s size=%d equations=%d dense=%d cells=%lld eqorder=%d threads=%d assembly_s=%.3f order_s=%.3f "
      "pool_top=%lld factor_nnz=%lld absorb_s=%.3f absorb_cpu_s=%.3f absorb_main_cpu_s=%.3f logdet=%.17g singular=%d fault=%d absorb_fault=%d "
      "peak_rss_mb=%.1f",
      m.name.c_str(), size, n, nd, static_cast<long long>(cells), method, threads, t_assembly, t_order,
      static_cast<long long>(pool_top), static_cast<long long>(factor_nnz), t_absorb, c_absorb, m_absorb, logdet, nsing, fault, afault,
      static_cast<double>(peak_rss_kb()) / 1024.0);
  if (inverse)
    std::printf(" inverse_s=%.3f inverse_cpu_s=%.3f inverse_main_cpu_s=%.3f inverse_fault=%d inverse_panelled=%d trace_ci=%.17g "
                "sum_ci=%.17g",
                t_inverse, c_inverse, m_inverse, ifault, panelled, trace_ci, sum_ci);
  std::printf("%s\n", latency.c_str());
  return afault == 0 && ifault == 0 ? 0 : 1;
}
