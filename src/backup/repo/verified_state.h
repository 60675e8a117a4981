// Recording, on this computer, that a snapshot was proven restorable: the
// verified-state record "verified-{repository id}" beside the state file
// (16 bytes: seq u64 LE, Unix seconds i64 LE; Repo::verified reads it).
//
// The record means "the newest snapshot proven restorable on this computer":
// a clean `check --read-data` proves it for that snapshot and every older
// one, a clean full drill for the drilled snapshot.
#pragma once

#include <cstdint>

#include "backup/repo/repo.h"
#include "util/bytes.h"
#include "util/error.h"

namespace backup::repo {

// The record's 16 bytes.
zub::Bytes encode_verified(std::uint64_t seq, std::int64_t seconds);

// Unix seconds now, 0 when the clock reads before 1970.
std::int64_t unix_now();

// Replaces the record with (seq, now), whatever it held; without a state
// folder nothing is written. Written beside the old one, synchronised and
// renamed over it, so a crash leaves the old record or the new one.
zub::Result<void> mark_verified(const Repo& repo, std::uint64_t seq);

}  // namespace backup::repo
