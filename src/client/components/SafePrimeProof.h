// The proof that a server's Diffie-Hellman prime is a safe prime (p = 2q + 1 with p and q prime),
// paid once per prime for the process and, for a prime not seen before, beside the exchange rather
// than in front of it.
//
// What it guards: the group is signed with the rest of H by the server's host key, so no one on
// the path can change it, and a server could disclose K anyway. The proof protects the user of an
// honest server whose group list is faulty or was planted (a composite p, or a q with small
// factors, lets whoever made the list compute K). For that, a probable-prime q and a proven p are
// enough: trial division of p and q, one Miller-Rabin round on q with a random base (which whoever
// made the list cannot foresee), and, with q prime, 2^(p-1) = 1 (mod p), which proves p prime
// (Pocklington: q > sqrt(p), and gcd(2^2 - 1, p) = 1 as 3 does not divide p). The two
// exponentiations are the whole cost (some 150 ms each at 8192 bits); they run side by side on
// the shared executor while the client sends e and waits for the server's reply, and the exchange
// takes K only once both hold. e = g^x reveals nothing that matters before then: x serves this
// exchange alone.
#pragma once

#include <cstddef>
#include <memory>

#include "common/util/BigInteger.h"

namespace quorlin::client {

class SafePrimeProof {
public:
    // Primes proven in this process that are remembered; the oldest is forgotten first.
    static constexpr std::size_t REMEMBERED_PRIMES = 64;

    // The built-in groups and remembered primes hold at once, and so does a refusal by the cheap
    // checks; otherwise the exponentiations start on the shared executor, at most eight in the
    // process at a time (beyond that, or when it has no thread to give, they run on the caller's
    // thread at result()).
    static std::shared_ptr<SafePrimeProof> start(const common::BigInteger& p);
    // Waits for the outcome; a prime that holds is remembered.
    bool result();
    // True when the cheap checks refused p already at start().
    bool refusedAtOnce() const { return decided_ && !holds_; }

    // Whether the process remembers p as proven (the built-in groups are not listed).
    static bool isRemembered(const common::BigInteger& p);

private:
    struct Work;
    explicit SafePrimeProof(common::BigInteger p) : p_(std::move(p)) {}

    const common::BigInteger p_;
    std::shared_ptr<Work> work_;
    bool decided_ = false;
    bool holds_ = false;
};

}  // namespace quorlin::client
