#include "client/components/SafePrimeProof.h"

#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/logger/Log.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/util/Exceptions.h"
#include "common/util/ExecutorService.h"
#include "common/util/OpenSsl.h"

namespace quorlin::client {

using common::BigInteger;
using common::Log;

namespace {

using BnMontCtxPtr = common::OpenSslPtr<BN_MONT_CTX, &BN_MONT_CTX_free>;

// The odd primes below 2000, for trial division.
const std::vector<BN_ULONG>& smallPrimes() {
    static const std::vector<BN_ULONG> primes = [] {
        constexpr int limit = 2000;
        std::array<bool, limit> composite{};
        std::vector<BN_ULONG> out;
        for (int i = 3; i < limit; i += 2) {
            if (composite[static_cast<std::size_t>(i)]) continue;
            out.push_back(static_cast<BN_ULONG>(i));
            for (int j = i * i; j < limit; j += 2 * i) composite[static_cast<std::size_t>(j)] = true;
        }
        return out;
    }();
    return primes;
}

[[noreturn]] void arithmeticFailed() { throw common::ArithmeticException(std::string("Primality test failed")); }

// What costs no exponentiation: the form of p (below 2^16 the trial division would refuse the
// small primes themselves; p = 3 (mod 4) makes q odd) and no factor below 2000 in p or q.
bool passesCheapChecks(const BigInteger& p) {
    if (p.signum() <= 0 || p.bitLength() < 16 || !p.testBit(0) || !p.testBit(1)) return false;
    const BigInteger q = p.shiftRight(1);
    for (BN_ULONG s : smallPrimes())
        if (BN_mod_word(p.get(), s) == 0 || BN_mod_word(q.get(), s) == 0) return false;
    return true;
}

// One Miller-Rabin round on q with a random base from 2 to q - 2.
bool millerRabinRound(const BigInteger& q) {
    common::BnCtxPtr ctx(BN_CTX_new());
    BnMontCtxPtr mont(BN_MONT_CTX_new());
    common::BignumPtr base(BN_new()), limit(BN_dup(q.get())), qMinus1(BN_dup(q.get())), d(BN_new()), x(BN_new());
    if (!ctx || !mont || !base || !limit || !qMinus1 || !d || !x || !BN_MONT_CTX_set(mont.get(), q.get(), ctx.get()) ||
        !BN_sub_word(limit.get(), 3) || !BN_rand_range(base.get(), limit.get()) || !BN_add_word(base.get(), 2) ||
        !BN_sub_word(qMinus1.get(), 1) || !BN_copy(d.get(), qMinus1.get()))
        arithmeticFailed();
    int s = 0;
    while (!BN_is_bit_set(d.get(), 0)) {
        if (!BN_rshift1(d.get(), d.get())) arithmeticFailed();
        ++s;
    }
    if (!BN_mod_exp_mont(x.get(), base.get(), d.get(), q.get(), ctx.get(), mont.get())) arithmeticFailed();
    if (BN_is_one(x.get()) || BN_cmp(x.get(), qMinus1.get()) == 0) return true;
    for (int r = 1; r < s; ++r) {
        if (!BN_mod_mul(x.get(), x.get(), x.get(), q.get(), ctx.get())) arithmeticFailed();
        if (BN_cmp(x.get(), qMinus1.get()) == 0) return true;
        if (BN_is_one(x.get())) return false;
    }
    return false;
}

// 2^(p-1) = 1 (mod p).
bool pocklington(const BigInteger& p) {
    common::BnCtxPtr ctx(BN_CTX_new());
    BnMontCtxPtr mont(BN_MONT_CTX_new());
    common::BignumPtr pMinus1(BN_dup(p.get())), result(BN_new());
    if (!ctx || !mont || !pMinus1 || !result || !BN_MONT_CTX_set(mont.get(), p.get(), ctx.get()) ||
        !BN_sub_word(pMinus1.get(), 1) || !BN_mod_exp_mont_word(result.get(), 2, pMinus1.get(), p.get(), ctx.get(), mont.get()))
        arithmeticFailed();
    return BN_is_one(result.get());
}

// The primes proven in this process, newest last.
struct Remembered {
    std::mutex lock;
    std::deque<BigInteger> primes;

    bool contains(const BigInteger& p) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(primes.begin(), primes.end(), p) != primes.end();
    }
    void add(const BigInteger& p) {
        std::lock_guard<std::mutex> g(lock);
        if (std::find(primes.begin(), primes.end(), p) != primes.end()) return;
        primes.push_back(p);
        while (primes.size() > SafePrimeProof::REMEMBERED_PRIMES) primes.pop_front();
    }
};

// Never destroyed: a proof still running on an executor thread at exit may add to it.
Remembered& remembered() {
    static auto* r = new Remembered();
    return *r;
}

// Halves running on the executor, process-wide: beyond the bound a half waits to run on the
// caller's thread at result(), so that exchanges ended early (or many at once) cannot pile up
// threads and work nobody waits for.
constexpr int kMaxBackgroundHalves = 8;
std::atomic<int>& backgroundHalves() {
    static std::atomic<int> count{0};
    return count;
}

bool isBuiltIn(const BigInteger& p) {
    const auto& known = common::DiffieHellmanGroups::allDefaultGroups();
    return std::find(known.begin(), known.end(), p) != known.end();
}

}  // namespace

// The two halves of a proof under way. A half that fails to run counts as not holding.
struct SafePrimeProof::Work {
    std::mutex lock;
    std::condition_variable done;
    int pending = 2;
    bool holds = true;
    // Halves the executor refused, run by result() on the caller's thread.
    std::vector<std::function<bool()>> inline_;

    void finish(bool ok) {
        std::lock_guard<std::mutex> g(lock);
        holds = holds && ok;
        --pending;
        done.notify_all();
    }
};

std::shared_ptr<SafePrimeProof> SafePrimeProof::start(const BigInteger& p) {
    std::shared_ptr<SafePrimeProof> proof(new SafePrimeProof(p));
    if (isBuiltIn(p) || remembered().contains(p)) {
        proof->decided_ = proof->holds_ = true;
        return proof;
    }
    if (!passesCheapChecks(p)) {
        proof->decided_ = true;
        return proof;
    }
    auto work = std::make_shared<Work>();
    proof->work_ = work;
    const BigInteger q = p.shiftRight(1);
    const std::function<bool()> halves[] = {[q] { return millerRabinRound(q); }, [p] { return pocklington(p); }};
    for (const auto& half : halves) {
        auto run = [work, half] {
            bool ok = false;
            try {
                ok = half();
            } catch (...) {
                Log::error("Safe prime proof failed", std::current_exception());
            }
            work->finish(ok);
        };
        bool submitted = false;
        if (backgroundHalves().fetch_add(1) < kMaxBackgroundHalves) {
            try {
                common::ExecutorService::shared().submit([run] {
                    run();
                    --backgroundHalves();
                });
                submitted = true;
            } catch (const common::RejectedExecutionException&) {
            }
        }
        if (!submitted) {
            --backgroundHalves();
            std::lock_guard<std::mutex> g(work->lock);
            work->inline_.push_back([run] {
                run();
                return true;
            });
        }
    }
    return proof;
}

bool SafePrimeProof::result() {
    if (decided_) return holds_;
    std::vector<std::function<bool()>> inlineHalves;
    {
        std::lock_guard<std::mutex> g(work_->lock);
        inlineHalves.swap(work_->inline_);
    }
    for (auto& half : inlineHalves) half();
    {
        std::unique_lock<std::mutex> g(work_->lock);
        work_->done.wait(g, [&] { return work_->pending == 0; });
        holds_ = work_->holds;
    }
    decided_ = true;
    work_.reset();
    if (holds_) remembered().add(p_);
    return holds_;
}

bool SafePrimeProof::isRemembered(const BigInteger& p) { return remembered().contains(p); }

}  // namespace quorlin::client
