// The stage profile of a search: the wall time and the process's CPU time (every thread's) of
// each stage, kept while a routine has a profile active (options(Quorvel.profile = TRUE)).
// Stages are marked on R's thread only, between regions: each mark closes the stage that ran
// since the last one, and stages of the same name add up (the length-band postings are built
// between search regions). Plain C++.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct StageTime {
  std::string name;
  double wall = 0; // seconds
  double cpu = 0;  // seconds of every thread of the process
};

class StageProfile {
public:
  StageProfile() { last_ = now(); }

  // Closes the stage that ran since the last mark (or since the profile began) as `name`.
  void mark(const char *name) {
    const Clocks t = now();
    StageTime *stage = nullptr;
    for (StageTime &s : stages_)
      if (s.name == name)
        stage = &s;
    if (stage == nullptr) {
      stages_.push_back(StageTime{name, 0, 0});
      stage = &stages_.back();
    }
    stage->wall += t.wall - last_.wall;
    stage->cpu += t.cpu - last_.cpu;
    last_ = t;
  }

  const std::vector<StageTime> &stages() const { return stages_; }

  // The profile the stages of the running routine are marked in, or null; set by ProfileScope.
  static StageProfile *&active() {
    static StageProfile *profile = nullptr;
    return profile;
  }

private:
  struct Clocks {
    double wall;
    double cpu;
  };
  static double seconds(clockid_t clock) {
    timespec ts;
    if (clock_gettime(clock, &ts) != 0)
      return 0;
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  static Clocks now() { return {seconds(CLOCK_MONOTONIC), seconds(CLOCK_PROCESS_CPUTIME_ID)}; }

  std::vector<StageTime> stages_;
  Clocks last_;
};

// Makes `profile` the active one for the life of the scope (null: no profile).
class ProfileScope {
public:
  explicit ProfileScope(StageProfile *profile) : saved_(StageProfile::active()) {
    StageProfile::active() = profile;
  }
  ~ProfileScope() { StageProfile::active() = saved_; }
  ProfileScope(const ProfileScope &) = delete;
  ProfileScope &operator=(const ProfileScope &) = delete;

private:
  StageProfile *saved_;
};

// Closes the running stage as `name` when a profile is active; called on R's thread only.
inline void stage_done(const char *name) {
  if (StageProfile *profile = StageProfile::active())
    profile->mark(name);
}
