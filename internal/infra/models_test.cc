/*
 * Pins down the text forms of points in time, both the stored one and RFC 3339, and the JSON forms
 * of the records. Expected instants are built from civil time by At, independently of the parser
 * under test. Zones are fixed offsets passed explicitly, so the results do not depend on the local
 * zone of the machine.
 */
#include "internal/infra/models.h"

#include <gtest/gtest.h>

namespace trevik::infra {
namespace {

// The civil time is read in z, and the fraction is added afterwards because CivilSecond holds
// whole seconds only.
absl::Time At(int y, int mo, int d, int h, int mi, int s, absl::TimeZone z,
              absl::Duration frac = absl::ZeroDuration()) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), z) + frac;
}

const absl::TimeZone kPlusOne = absl::FixedTimeZone(3600);
const absl::TimeZone kUTC = absl::UTCTimeZone();

TEST(DBTimeTest, WritesLocalFormWithTrimmedFraction) {
  EXPECT_EQ(FormatDBTime(At(2025, 3, 4, 10, 15, 30, kPlusOne, absl::Milliseconds(250)), kPlusOne),
            "2025-03-04 10:15:30.25+01:00");
  EXPECT_EQ(FormatDBTime(At(2025, 3, 4, 10, 15, 30, kPlusOne), kPlusOne),
            "2025-03-04 10:15:30+01:00");
  // A single nanosecond needs all nine digits, whereas the full second above prints no decimal
  // point at all.
  EXPECT_EQ(FormatDBTime(At(2025, 3, 4, 10, 15, 30, kUTC, absl::Nanoseconds(1)), kUTC),
            "2025-03-04 10:15:30.000000001+00:00");
  // The offset is -19800 seconds, five and a half hours: 10:15:30 UTC becomes 04:45:30.
  EXPECT_EQ(FormatDBTime(At(2025, 3, 4, 10, 15, 30, kUTC), absl::FixedTimeZone(-5 * 3600 - 1800)),
            "2025-03-04 04:45:30-05:30");
}

TEST(DBTimeTest, ReadsEveryStoredForm) {
  // An offset is subtracted to reach UTC, so 10:15:30+01:00 is an hour before base (09:15:30) and
  // the -02:00 case two hours after it (12:15:30 plus its fraction). Texts without seconds read as
  // second 0, which is 30 seconds before base.
  const absl::Time base = At(2025, 3, 4, 10, 15, 30, kUTC);
  struct Case {
    const char* text;
    absl::Time want;
  } cases[] = {
      {"2025-03-04 10:15:30.25+01:00", base - absl::Hours(1) + absl::Milliseconds(250)},
      {"2025-03-04T10:15:30.25+01:00", base - absl::Hours(1) + absl::Milliseconds(250)},
      {"2025-03-04 10:15:30+01:00", base - absl::Hours(1)},
      {"2025-03-04 10:15:30.123456789-02:00", base + absl::Hours(2) + absl::Nanoseconds(123456789)},
      {"2025-03-04 10:15:30.5", base + absl::Milliseconds(500)},
      {"2025-03-04T10:15:30.5", base + absl::Milliseconds(500)},
      {"2025-03-04 10:15:30", base},  // the column default: UTC without offset
      {"2025-03-04T10:15:30", base},
      {"2025-03-04T10:15:30Z", base},
      {"2025-03-04 10:15:30.25Z", base + absl::Milliseconds(250)},
      {"2025-03-04 10:15", base - absl::Seconds(30)},
      {"2025-03-04T10:15", base - absl::Seconds(30)},
      {"2025-03-04", At(2025, 3, 4, 0, 0, 0, kUTC)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDBTime(c.text), c.want) << c.text;
  }
}

TEST(DBTimeTest, AnythingElseIsTheZeroTime) {
  // Near misses matter most here: an hour without minutes, a leading blank before a valid date,
  // and text after an offset must not be read as the part that would fit.
  for (const char* text : {"", "yesterday", "2025/03/04 10:15:30", "10:15:30", "2025-03-04 10",
                           " 2025-03-04", "2025-03-04 10:15:30 +01:00x", "1741083330"}) {
    EXPECT_TRUE(IsZeroTime(ParseDBTime(text))) << text;
  }
}

TEST(DBTimeTest, RoundTripKeepsTheInstant) {
  const absl::Time t = At(2025, 3, 4, 10, 15, 30, kPlusOne, absl::Nanoseconds(987654321));
  // The three zones print different texts for one instant, with hours 10, 09 and 02, and each must
  // read back to the nanosecond.
  for (absl::TimeZone z : {kPlusOne, kUTC, absl::FixedTimeZone(-7 * 3600)}) {
    EXPECT_EQ(ParseDBTime(FormatDBTime(t, z)), t);
  }
}

TEST(RFC3339Test, OffsetOrZ) {
  EXPECT_EQ(base::FormatRFC3339Nano(At(2025, 3, 4, 10, 15, 30, kPlusOne, absl::Milliseconds(250)),
                                    kPlusOne),
            "2025-03-04T10:15:30.25+01:00");
  EXPECT_EQ(base::FormatRFC3339Nano(At(2025, 3, 4, 10, 15, 30, kUTC), kUTC),
            "2025-03-04T10:15:30Z");
  // The zero time prints in UTC with "Z" even when another zone is asked for.
  EXPECT_EQ(base::FormatRFC3339Nano(ZeroTime(), kPlusOne), "0001-01-01T00:00:00Z");
}

TEST(RecordJsonTest, OptionalTextsAreLeftOut) {
  Server s;
  s.ID = 7;
  s.Name = "edge";
  s.Host = "203.0.113.7";
  s.SSHKeyFile = "/keys/edge";
  s.CreatedAt = s.UpdatedAt = At(2025, 3, 4, 10, 15, 30, kUTC);
  // The zone is given explicitly because the default is the process's local one, which would make
  // the created_at text vary.
  nlohmann::json j = ToJson(s, kUTC);
  EXPECT_FALSE(j.contains("vpn_ip"));
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["ssh_port"], 22);
  EXPECT_EQ(j["ssh_user"], "root");
  EXPECT_EQ(j["has_incus"], false);
  EXPECT_EQ(j["status"], "unknown");
  EXPECT_EQ(j["created_at"], "2025-03-04T10:15:30Z");
  s.VpnIP = "10.8.0.2";
  EXPECT_EQ(ToJson(s, kUTC)["vpn_ip"], "10.8.0.2");

  // ServerID alone does not produce a "server" key; only the Server pointer, set further down,
  // does.
  Container c;
  c.ServerID = 7;
  c.Name = "web";
  c.IncusName = "web";
  nlohmann::json cj = ToJson(c, kUTC);
  EXPECT_TRUE(cj.contains("ip"));  // ip is always present, vpn_ip only when set
  EXPECT_FALSE(cj.contains("vpn_ip"));
  EXPECT_FALSE(cj.contains("server"));
  c.Server = std::make_shared<Server>(s);
  EXPECT_EQ(ToJson(c, kUTC)["server"]["name"], "edge");

  // Only the domain is set, so the type, SSL and status values below are the struct's defaults.
  NginxConfig n;
  n.Domain = "shop.example";
  nlohmann::json nj = ToJson(n, kUTC);
  for (const char* key : {"template", "upstream", "config_content", "server"}) {
    EXPECT_FALSE(nj.contains(key)) << key;
  }
  EXPECT_EQ(nj["type"], "proxy");
  EXPECT_EQ(nj["ssl_enabled"], true);
  EXPECT_EQ(nj["status"], "inactive");
  n.Upstream = "http://10.0.0.5:8080";
  EXPECT_EQ(ToJson(n, kUTC)["upstream"], "http://10.0.0.5:8080");
}

}  // namespace
}  // namespace trevik::infra
