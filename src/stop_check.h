// The stop request as seen from inside one long piece of work (one alignment of two long texts,
// the rows of a large group of copies): the worker reports the work done since it last asked
// and learns whether the region is stopping. Plain C++; the region guard implements it per
// thread, so only the guard's thread 0 ever reaches R.
#pragma once

#include <cstdint>

class StopCheck {
public:
  virtual bool stop_requested(std::int64_t work_done) = 0;

protected:
  ~StopCheck() = default;
};
