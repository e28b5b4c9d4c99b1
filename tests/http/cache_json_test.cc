/*
 * Compares the JSON text of the processor and disk caches, character by character, with samples
 * filled in by hand. Each sample pairs a filled slot with an empty one, which has to come out as
 * null. The disk cases also depend on the process's time zone, so each runs inside a ZoneForTest
 * that sets TZ and puts the earlier state back before the next case.
 */
#include "http/cache_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "http/json_reply.h"

namespace vigil {
namespace {

// Local time as the zone `tz` (a POSIX TZ text) while in scope.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r, for one, need not do so by itself.
    tzset();
  }
  ~ZoneForTest() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(CacheJson, CpuLinesAreAnObjectKeyedByLineName) {
  ProcStat p;
  // cpu2 goes in before cpu10 but is expected after it: the keys come out in text order, not
  // numeric or insertion order.
  for (const char* name : {"cpu", "cpu0", "cpu2", "cpu10"}) {
    CpuUsage u;
    u.User = 1;
    u.Total = 2;
    p.Cpus.push_back({name, u});
  }
  p.Ctxt = 7;
  const std::string usage =
      R"({"User":1,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,"SoftIrq":0,"Steal":0,"Guest":0,"Total":2})";
  EXPECT_EQ(JsonText(ProcCacheJson({p, std::nullopt})),
            R"([{"Cpus":{"cpu":)" + usage + R"(,"cpu0":)" + usage + R"(,"cpu10":)" + usage + R"(,"cpu2":)" + usage +
                R"(},"Ctxt":7,"Processes":0,"ProcsRunning":0,"ProcsBlocked":0},null])");
}

TEST(CacheJson, DiskTimesAreRfc3339WithFractionAndZone) {
  struct Case {
    const char* tz;
    int64_t nanos;  // after 2023-11-14T22:13:20Z
    const char* ts;
  } cases[] = {
      {"UTC0", 123456789, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 500000000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 0, "2023-11-14T22:13:20Z"},
      {"CST-8", 1000, "2023-11-15T06:13:20.000001+08:00"},
      {"NST3:30", 0, "2023-11-14T18:43:20-03:30"},
  };
  for (const auto& c : cases) {
    ZoneForTest zone(c.tz);
    DiskStats d;
    d.Major = 8;
    d.Device = "sda";
    // The base is 22:13:20 UTC. POSIX offsets count westwards, so CST-8 is eight hours ahead and
    // gives 06:13:20 on the next day, while NST3:30 is behind and gives 18:43:20. Trailing zeros
    // of the fraction are dropped: 1000 ns is written .000001.
    d.TS = SysTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(c.nanos));
    auto j = DiskCacheJson({{"sda", {d, std::nullopt}}});
    EXPECT_EQ(JsonText(j),
              std::string(R"({"sda":[{"Major":8,"Minor":0,"Device":"sda","ReadRequests":0,"ReadMerged":0,)") +
                  R"("ReadSectors":0,"MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,"MsecWrite":0,)" +
                  R"("IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":0,"TS":")" + c.ts + R"("},null]})")
        << c.tz;
  }
}

}  // namespace
}  // namespace vigil
