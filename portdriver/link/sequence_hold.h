// How long a port's 4-bit data sequence rests before it is used for a new
// message, in either direction. A copy of a message that the network
// delivers late must find its sequence not yet reused, or the receiver takes
// it as new data: the hold must outlast the longest a copy can be late,
// plus a round trip. A fixed hold long enough for any network caps a fast
// port at 15 messages per hold, so the hold is derived from what the link
// measures instead: a multiple of the smoothed acknowledgement round trip
// plus four times its variation (as a retransmission timer is), never below
// twice the longest round trip seen recently, and never below a floor. Twice:
// a sample is slow mostly in one direction, while a copy can be late both
// ways, its data late to the device and the acknowledgement of that copy
// late back (an old acknowledgement that came after the sequence's next use
// would pass for the new chunk's). Until a few round trips were measured it
// keeps a conservative default, and a value in the store pins it.
//
// Plain state without a lock of its own: the port's PortLock guards it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velto::portdriver {

// Until this many round trips were measured, the hold is the default.
inline constexpr uint32_t kSeqHoldWarmupSamples = 8;
inline constexpr int64_t kSeqHoldDefault100ns = 200'000;  // 20 ms
// Below a LAN switch's worst queueing; 15 chunks per 0.5 ms is above what
// one stop-and-wait port moves on loopback.
inline constexpr int64_t kSeqHoldFloor100ns = 5'000;  // 0.5 ms
// A hold never stalls a port for longer than this, whatever it measured.
inline constexpr int64_t kSeqHoldCeiling100ns = 20'000'000;  // 2 s
inline constexpr int64_t kSeqHoldRttMultiple = 4;
// The longest round trip counts as recent for this long, then its weight
// halves with every further such span.
inline constexpr int64_t kSeqHoldRecentSpan100ns = 20'000'000;  // 2 s

struct SequenceHold {
  int64_t srtt_100ns = 0;      // smoothed round trip, each sample weighing 1/8
  int64_t rttvar_100ns = 0;    // its mean deviation, each sample weighing 1/4
  uint32_t samples = 0;        // round trips measured
  int64_t longest_100ns = 0;   // the longest round trip recently seen ...
  int64_t longest_at_100ns = 0;  // ... and when
  int64_t pinned_100ns = 0;    // from the store; 0: measured

  // The longest round trip, its weight halved for every span since.
  int64_t recent_longest_100ns(int64_t now_100ns) const {
    const int64_t spans = std::max<int64_t>(0, now_100ns - longest_at_100ns) /
                          kSeqHoldRecentSpan100ns;
    return spans >= 62 ? 0 : longest_100ns >> spans;
  }

  // One acknowledgement round trip of a chunk sent once.
  void add_round_trip(int64_t sample_100ns, int64_t now_100ns) {
    const int64_t sample = std::max<int64_t>(sample_100ns, 0);
    if (samples == 0) {
      srtt_100ns = sample;
      rttvar_100ns = sample / 2;
    } else {
      const int64_t deviation = srtt_100ns > sample ? srtt_100ns - sample : sample - srtt_100ns;
      rttvar_100ns += (deviation - rttvar_100ns) / 4;
      srtt_100ns += (sample - srtt_100ns) / 8;
    }
    ++samples;
    if (sample >= recent_longest_100ns(now_100ns)) {
      longest_100ns = sample;
      longest_at_100ns = now_100ns;
    }
  }

  // A round trip that may hold a pause of the far end (the device's,
  // between two of its messages) rather than network delay; one cannot
  // tell them apart. It counts for at most twice the hold it finds: a pause
  // of seconds then doubles the hold once instead of stalling the port at
  // the ceiling, while a network that slows for good is followed, the hold
  // doubling with every slower round trip (0.5 ms to 64 ms in 7).
  void add_round_trip_of_far_pauses(int64_t sample_100ns, int64_t now_100ns) {
    add_round_trip(std::min(sample_100ns, 2 * hold_100ns(now_100ns)), now_100ns);
  }

  int64_t hold_100ns(int64_t now_100ns) const {
    if (pinned_100ns > 0) return pinned_100ns;
    if (samples < kSeqHoldWarmupSamples) return kSeqHoldDefault100ns;
    const int64_t smoothed = kSeqHoldRttMultiple * (srtt_100ns + 4 * rttvar_100ns);
    const int64_t longest = 2 * recent_longest_100ns(now_100ns) + srtt_100ns;
    return std::clamp(std::max({kSeqHoldFloor100ns, smoothed, longest}), kSeqHoldFloor100ns,
                      kSeqHoldCeiling100ns);
  }
};

}  // namespace velto::portdriver
