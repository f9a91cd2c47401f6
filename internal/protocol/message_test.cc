/*
 * Checks the wire format from the outside: framing over an in-memory stream, the exact text that
 * encoding produces, and what decoding accepts, refuses and turns each value into. The frame tests
 * feed prepared bytes through a stream that can split them into small reads and records writes.
 * The record tests compare encodings with literal JSON, since peers depend on field order and
 * number form. Two large tables run the quick decoders against the full ones and demand the same
 * outcome, error status included. The last tests cover nesting depth and bodies that arrive in
 * pieces.
 */
#include "internal/protocol/message.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace trevik::protocol {
namespace {

// A byte stream over a fixed string, handing out at most `chunk` bytes per read so that
// partial reads are exercised too.
class StringStream : public ByteStream {
 public:
  // The default chunk of 1 MiB leaves short inputs whole; a test that wants split reads passes a
  // smaller one.
  explicit StringStream(std::string in, size_t chunk = 1 << 20)
      : in_(std::move(in)), chunk_(chunk) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. Once the input is used up k is 0,
    // which is how this stream signals its end.
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  absl::Status Write(const char* buf, size_t n) override {
    // One entry per call, so a test can see where one write ended and the next began, not just the
    // joined bytes.
    writes_.emplace_back(buf, n);
    return absl::OkStatus();
  }
  std::vector<std::string> writes_;

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// The four length bytes, highest first; each cast keeps the low eight bits. header(5) is 00 00 00
// 05, and the limit of 10485760 gives 00 A0 00 00. The braces build the string from a list of
// characters, so zero bytes are kept.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(Frame, ReadsBodiesUpToTheLimit) {
  const std::string big(kMaxMessageSize, 'x');
  // With a chunk of 1 even the four length bytes arrive one at a time, so the reader has to go on
  // after short reads in the header as well as in the body.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    // Two frames back to back: the second is found only if reading the first takes none of its
    // bytes. Its body is exactly the largest size allowed.
    StringStream s(header(2) + "{}" + header(kMaxMessageSize) + big, chunk);
    auto a = readMessage(s);
    ASSERT_TRUE(a.ok()) << a.status();
    EXPECT_EQ(*a, "{}");
    auto b = readMessage(s);
    ASSERT_TRUE(b.ok()) << b.status();
    EXPECT_EQ(b->size(), kMaxMessageSize);
    // Ending between two frames is a plain EOF, which a caller can tell from a frame cut short.
    EXPECT_TRUE(IsEOF(readMessage(s).status()));
  }
}

// Where the input stops decides the error: nothing at all, or a complete header with no body byte,
// gives "EOF", while stopping inside the header or inside the body gives "unexpected EOF". Lengths
// of 0 and of limit + 1 = 10485761 lie just outside the allowed range, and 4294967295 shows that
// the length is read as unsigned. The two zero bytes need an explicit count, because a plain
// literal would end at the first.
TEST(Frame, RejectsBadLengthsAndTruncation) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {header(0), "invalid message length: 0"},
      {header(kMaxMessageSize + 1) + "xx", "invalid message length: 10485761"},
      {header(0xFFFFFFFF), "invalid message length: 4294967295"},
      {std::string("\x00\x00", 2), "unexpected EOF"},
      {header(5) + "ab", "unexpected EOF"},
      {"", "EOF"},
      {header(5), "EOF"},  // ends right before the body's first byte
  };
  for (const auto& c : cases) {
    StringStream s(c.input);
    auto r = readMessage(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(Frame, WriteSendsHeaderAndBodyAsTwoWrites) {
  StringStream s("");
  ASSERT_TRUE(writeMessage(s, "hello").ok());
  ASSERT_EQ(s.writes_.size(), 2u);
  EXPECT_EQ(s.writes_[0], header(5));
  EXPECT_EQ(s.writes_[1], "hello");
}

// An empty tenant, null parameters and a zero timeout leave their keys out altogether. The
// record's own fields keep their fixed order, whereas keys inside params are sorted at each level:
// z and a go in, a comes out first, and a null value inside params is still written.
TEST(Records, EncodeKeepsFieldOrderAndOmitsEmptyFields) {
  Request r;
  r.ID = "req_1";
  r.Action = "query";
  EXPECT_EQ(*Encode(r), R"({"id":"req_1","action":"query"})");
  r.TenantID = "t";
  r.Params = Json{{"z", 1}, {"a", Json{{"y", 2.5}, {"b", nullptr}}}};
  r.TimeoutMs = 5000;
  EXPECT_EQ(
      *Encode(r),
      R"({"id":"req_1","action":"query","tenant_id":"t","params":{"a":{"b":null,"y":2.5},"z":1},"timeout_ms":5000})");
  // An empty object is left out just as null is, so a peer cannot tell the two apart.
  r.Params = Json::object();
  r.TenantID.clear();
  EXPECT_EQ(*Encode(r), R"({"id":"req_1","action":"query","timeout_ms":5000})");

  EXPECT_EQ(*Encode(Success("x", Json{{"rows", Json::array()}})),
            R"({"id":"x","status":"success","result":{"rows":[]}})");
  // Unlike a request's empty fields, an empty id in a response is still written.
  EXPECT_EQ(*Encode(Failure("", "DECODE_ERROR", "bad")),
            R"({"id":"","status":"error","error":{"code":"DECODE_ERROR","message":"bad"}})");
}

TEST(Records, RecordResultsKeepTheirKeyOrder) {
  // These keys are not in ascending order, so a detour through the sorting Json type would show up
  // as app_id coming first. The 2.0 has to come out as 2.
  OrderedJson rec = {{"job_name", "j"}, {"app_id", "a"}, {"attempt", 2.0}};
  EXPECT_EQ(
      *Encode(SuccessRecord("i", OrderedJson{{"executions", OrderedJson::array({rec})}})),
      R"({"id":"i","status":"success","result":{"executions":[{"job_name":"j","app_id":"a","attempt":2}]}})");
}

// The literal 9007199254740993.0 is already rounded to 2^53, the nearest double, before the
// encoder sees it. Invalid UTF-8 costs one U+FFFD per bad byte here: two for FF FE, two for the
// cut E2 82, three for the encoded surrogate. Keys sort by byte value, which puts B before a.
TEST(Records, NumbersAndStringsAreWrittenAsPeersExpect) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {3.0, "3"},
      {-0.5, "-0.5"},
      {1e300, "1e+300"},
      {9007199254740993.0, "9007199254740992"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.1, "0.1"},
      {std::string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")"},
      {std::string("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {std::string("bad\xff\xfe end"), "\"bad\xEF\xBF\xBD\xEF\xBF\xBD end\""},
      {std::string("cut \xe2\x82"), "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {Json{{"b", 1}, {"B", 2}, {"a", 3}}, R"({"B":2,"a":3,"b":1})"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJson(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

// A null tenant_id counts as empty and the unknown key "extra" is skipped. Integers in params
// become doubles at any depth, in lists and nested objects too, while timeout_ms stays an integer.
TEST(Records, DecodeRequestAppliesTheStrictTypes) {
  auto ok = DecodeRequest(
      R"({"id":"r1","action":"query","tenant_id":null,"params":{"n":3,"l":[1,{"x":2}],"s":"t"},"timeout_ms":200,"extra":[1,2]})");
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->ID, "r1");
  EXPECT_EQ(ok->Action, "query");
  EXPECT_EQ(ok->TimeoutMs, 200);
  ASSERT_TRUE(ok->Param("n")->is_number_float());
  EXPECT_EQ(ok->Param("n")->get<double>(), 3.0);
  EXPECT_TRUE((*ok->Param("l"))[0].is_number_float());
  EXPECT_TRUE((*ok->Param("l"))[1]["x"].is_number_float());
  EXPECT_EQ(ok->StringParam("s"), "t");
  // A number is not turned into text: asking for it as a string gives nullopt, the same as a
  // missing key.
  EXPECT_EQ(ok->StringParam("n"), std::nullopt);

  auto nullParams = DecodeRequest(R"({"id":"a","action":"health","params":null})");
  ASSERT_TRUE(nullParams.ok());
  EXPECT_EQ(nullParams->Param("x"), nullptr);

  // One wrong field spoils the whole document. 5.0 is refused for timeout_ms although its value is
  // whole, and twenty nines are beyond 64 bits. Text after the closing brace is refused even when
  // it is valid JSON of its own.
  const char* bad[] = {
      R"({"id":"a","action":"x","timeout_ms":1.5})",
      R"({"id":"a","action":"x","timeout_ms":5.0})",
      R"({"id":"a","action":"x","timeout_ms":"5"})",
      R"({"id":"a","action":"x","timeout_ms":99999999999999999999})",
      R"({"id":"a","action":"x","params":5})",
      R"({"id":"a","action":"x","params":[1]})",
      R"({"id":1,"action":"x"})",
      R"({"id":"a","action":true})",
      R"({"id":"a","action":"x","tenant_id":{}})",
      R"({"id":"a","action":"x"} {})",
      R"({"id":"a","action":"x"}x)",
      R"([1,2])",
      R"(not json)",
      R"({"id":"a",)",
  };
  for (const char* b : bad) {
    auto r = DecodeRequest(b);
    EXPECT_FALSE(r.ok()) << b;
    if (!r.ok()) {
      EXPECT_FALSE(r.status().message().empty());
    }
  }
}

// Flat requests are read without building a document; whatever that reader accepts or leaves
// to the full decoder, the answer is the full decoder's.
TEST(Records, FlatRequestsDecodeAsTheFullDecoderDoes) {
  // Bodies are chosen around the points where two readers could part: repeated keys, null after a
  // value, escapes, raw bytes, missing or extra commas, and numbers at the edge of 64 bits, such
  // as 9223372036854775807 and the next one up. A new shortcut in the quick reader deserves new
  // entries here. The first entry is used again by index below, so it has to stay first.
  const std::string bodies[] = {
      R"({"id":"req_1","action":"health","timeout_ms":5000})",
      " \t\r\n{ \"id\" : \"a\" ,\n\"action\":\"x\" } \n",
      "{}",
      " { } ",
      R"({"id":"a","id":"b"})",
      R"({"id":"a","id":null,"action":null})",
      R"({"id":5,"id":"a"})",
      R"({"id":"a","id":5})",
      R"({"timeout_ms":-0})",
      R"({"timeout_ms":-12})",
      R"({"timeout_ms":0})",
      R"({"timeout_ms":999999999999999999})",
      R"({"timeout_ms":9223372036854775807})",
      R"({"timeout_ms":9223372036854775808})",
      R"({"timeout_ms":-9223372036854775808})",
      R"({"timeout_ms":5,"timeout_ms":null})",
      R"({"timeout_ms":012})",
      R"({"timeout_ms":00})",
      R"({"timeout_ms":1.5})",
      R"({"timeout_ms":1e3})",
      R"({"timeout_ms":1E3})",
      R"({"timeout_ms":-})",
      R"({"timeout_ms":--1})",
      R"({"timeout_ms":"5"})",
      R"({"timeout_ms":true})",
      R"({"params":null,"id":"a"})",
      R"({"params":{},"id":"a"})",
      R"({"params":{"n":1},"params":null})",
      R"({"params":true})",
      R"({"tenant_id":"t","tenant_id":false})",
      R"({"x":true,"y":false,"z":null,"w":123,"v":"s","u":-7})",
      R"({"x":[1],"id":"a"})",
      R"({"id":"a\"b"})",
      R"({"id":"\u0069"})",
      R"({"\u0069d":"a"})",
      R"({"id":"caf\u00e9"})",
      "{\"id\":\"caf\xc3\xa9\"}",
      "{\"id\":\"\xff\"}",
      "{\"id\":\"tab\there\"}",
      "\xef\xbb\xbf{\"id\":\"a\"}",
      R"({"id":"a",})",
      R"({"id":"a"}x)",
      R"({"id":"a"}{})",
      R"({"id":"a")",
      R"({"id")",
      R"({"id":)",
      R"({"id")",
      "{",
      "",
      "nul",
      R"({"id":nul})",
      R"({"id":truex})",
      R"({"a":nullnull})",
      R"({"a":1 2})",
      R"({"id":"a" "action":"b"})",
      R"({"id":"a",,"action":"b"})",
      R"({,"id":"a"})",
      R"({"id":'a'})",
      R"({id:"a"})",
      R"([1])",
      R"("s")",
      std::string(R"({"id":"a"})") + '\0',
      // Parameters: a flat object of scalars and lists of scalars is read by the flat reader.
      R"({"action":"query","params":{"app":"a","query":"SELECT ?","args":[1,-2,"x",true,false,null]}})",
      R"({"params":{ "a" : [ 1 , 2 ] , "b" : "c" }})",
      R"({"params":{"a":[],"b":[ ]}})",
      R"({"params":{"a":1,"a":"x"}})",
      R"({"params":{"a":1},"params":{"b":2}})",
      R"({"params":{"a":[1,2]},"params":null,"id":"x"})",
      R"({"params":{"a":999999999999999999,"b":-999999999999999999,"c":[-0,0]}})",
      R"({"params":{"a":9223372036854775808,"b":[-9223372036854775809]}})",
      R"({"params":{"a":1.5}})",
      R"({"params":{"a":[1e3]}})",
      R"({"params":{"a":[-0.0,2.5E-3,123456789.123456789],"b":1e999,"c":[1e-999]}})",
      R"({"params":{"a":1.},"id":"a"})",
      R"({"x":2.5,"id":"a"})",
      R"({"params":{"a":{"b":1}}})",
      R"({"params":{"a":[[1]]}})",
      R"({"params":{"a":[{}]}})",
      R"({"params":{"a":"caf\u00e9"}})",
      "{\"params\":{\"a\":\"\xff\"}}",
      "{\"params\":{\"a\xc3\xa9\":1}}",
      R"({"params":{"a":[1,]}})",
      R"({"params":{"a":[1}})",
      R"({"params":{"a":[1 2]}})",
      R"({"params":{"a":[nul]}})",
      R"({"params":{"a":truex}})",
      R"({"params":{"a" 1}})",
      R"({"params":{"a":1,}})",
      R"({"params":{,}})",
      R"({"params":{"a":1})",
      R"({"params":{"a":1}}x)",
      R"({"params":[1]})",
      R"({"params":"x"})",
      // Strings of parameters: escapes but \u, and UTF-8, are read by the flat reader too.
      R"({"params":{"query":"SELECT *\nFROM t\tWHERE a = \"x\" AND b = '\\' \/ \b\f\r"}})",
      "{\"action\":\"insert\",\"params\":{\"data\":[\"Nouvelle t\xc3\xa2"
      "che\",\"\\/\",\"\"]}}",
      R"({"params":{"a":"\u0041"}})",
      R"({"params":{"a":"x\qy"}})",
      R"({"params":{"a\n":1}})",
      R"({"params":{"a":"x\)",
      "{\"params\":{\"a\":\"x\ny\"}}",
      "{\"params\":{\"a\":[\"\xe2\x82\"]}}",
  };
  for (const std::string& b : bodies) {
    auto quick = DecodeRequest(b);
    auto full = DecodeRequestInFull(b);
    // Fatal on purpose: the lines below read both results, which is only allowed when both
    // decoded.
    ASSERT_EQ(quick.ok(), full.ok()) << b;
    if (!full.ok()) {
      // The whole status is compared, so callers cannot tell from an error which reader met the
      // bad input.
      EXPECT_EQ(quick.status(), full.status()) << b;
      continue;
    }
    EXPECT_EQ(quick->ID, full->ID) << b;
    EXPECT_EQ(quick->Action, full->Action) << b;
    EXPECT_EQ(quick->TenantID, full->TenantID) << b;
    EXPECT_EQ(quick->TimeoutMs, full->TimeoutMs) << b;
    EXPECT_EQ(quick->Params, full->Params) << b;
  }
  // Agreement alone would also hold if both decoders were wrong in the same way, so a few results
  // are checked against fixed values. A later null resets an id that was already read.
  auto health = DecodeRequest(bodies[0]);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->ID, "req_1");
  EXPECT_EQ(health->Action, "health");
  EXPECT_EQ(health->TimeoutMs, 5000);
  EXPECT_TRUE(health->Params.is_null());
  EXPECT_EQ(DecodeRequest(R"({"id":"a","id":null})")->ID, "");
  EXPECT_EQ(DecodeRequest(R"({"timeout_ms":-12})")->TimeoutMs, -12);
}

// Same value and same JSON types throughout (Json's own == takes 0 and 0u, 1 and 1.0 as equal).
bool SameDocument(const Json& a, const Json& b) {
  // The library keeps signed, unsigned and floating numbers as separate types, so 1 and 1.0 part
  // here before their values are compared.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The equal sizes checked above keep j from running past its end. Json iterates its keys in
    // ascending order, so equal objects meet the same key at each step whatever order the text
    // had.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameDocument(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

// Answers of plain values are read without the parser; whatever that reader takes or leaves,
// the record is the full decoder's, down to the JSON type of each number.
TEST(Records, PlainAnswersDecodeAsTheFullDecoderDoes) {
  // The number rows step over the limits: 18446744073709551616 is one more than an unsigned 64-bit
  // integer holds, -9223372036854775809 one less than a signed one, and 1e309 is too large for a
  // double. Other rows try malformed numbers, escapes, brackets that do not match and lists nested
  // 40 deep.
  const std::string bodies[] = {
      R"({"id":"q1","status":"success","result":[{"created":"2024-01-02T03:04:05Z","email":"a@b.c","id":12,"name":"n","score":4.5}]})",
      R"({"id":"q2","status":"error","error":{"code":"QUERY_ERROR","message":"no such table"}})",
      " \t\r\n{ \"result\" : [ ] , \"id\" : \"x\" , \"status\" : \"success\" } \n",
      R"({"result":{"a":{"b":[1,[2,[3,{}]]]}},"status":"success"})",
      R"({"result":[0,-0,1,-1,999999999999999999,-999999999999999999]})",
      R"({"result":[9999999999999999999,18446744073709551616,-9223372036854775809]})",
      R"({"result":[1.5,-0.0,0.1,1e3,1E-3,2.5e+2,123456789.123456789,5e-324,1e308]})",
      R"({"result":[1e309,-1e400,1e-400]})",
      R"({"result":[01,1.,.5,-,1e,1e+,+1,0x1]})",
      R"({"result":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"result":"\u00e9"})",
      R"({"result":"\ud83d\ude00"})",
      R"({"result":"\x"})",
      "{\"result\":\"caf\xc3\xa9\"}",
      "{\"result\":\"\xff\"}",
      "{\"result\":\"a\tb\"}",
      "{\"r\xc3\xa9sult\":1}",
      "\xef\xbb\xbf{\"id\":\"a\"}",
      R"({"id":"a","id":"b","result":1,"result":[2]})",
      R"({"id":1})",
      R"({"error":"x"})",
      R"({"error":{"code":5}})",
      R"({"result":null,"error":null})",
      R"([1,2])",
      R"("s")",
      "null",
      "",
      " ",
      R"({)",
      R"({"a")",
      R"({"a":)",
      R"({"a":1)",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a":[1,]})",
      R"({"a":[,1]})",
      R"({"a":[1 2]})",
      R"({"a":[1}})",
      R"({"a":{"b":1]})",
      R"({"a":tru})",
      R"({"a":nullx})",
      R"({"a":1}x)",
      R"({"a":1}{})",
      R"({a:1})",
      R"({'a':1})",
      std::string(R"({"a":1})") + '\0',
      std::string(40, '[') + std::string(40, ']'),
      R"({"result":)" + std::string(40, '[') + std::string(40, ']') + "}",
  };
  for (const std::string& b : bodies) {
    auto quick = DecodeResponse(b);
    auto full = DecodeResponseInFull(b);
    ASSERT_EQ(quick.ok(), full.ok()) << b;
    if (!full.ok()) {
      EXPECT_EQ(quick.status(), full.status()) << b;
      continue;
    }
    EXPECT_EQ(quick->ID, full->ID) << b;
    EXPECT_EQ(quick->Status, full->Status) << b;
    // Presence is settled first and fatally, since the fields are then read through both
    // optionals.
    ASSERT_EQ(quick->Error.has_value(), full->Error.has_value()) << b;
    if (full->Error) {
      EXPECT_EQ(quick->Error->Code, full->Error->Code) << b;
      EXPECT_EQ(quick->Error->Message, full->Error->Message) << b;
    }
    ASSERT_EQ(quick->Result.has_value(), full->Result.has_value()) << b;
    if (full->Result) EXPECT_TRUE(SameDocument(*quick->Result, *full->Result)) << b;
  }
  auto rows = DecodeResponse(bodies[0]);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows->Result)[0]["id"].get<uint64_t>(), 12u);
  EXPECT_EQ((*rows->Result)[0]["score"].get<double>(), 4.5);
}

TEST(Records, InvalidUTF8InARequestIsReadAsReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one. The single bad byte becomes the three bytes of U+FFFD, and its neighbours a and
  // b survive.
  auto r = DecodeRequest(
      "{\"id\":\"a\",\"action\":\"x\",\"params\":{\"s\":\"a\xff"
      "b\"}}");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->StringParam("s"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Records, ResponsesRoundTrip) {
  Response in = Success("id1", Json{{"rows", Json::array({Json{{"n", 1}}})}});
  auto back = DecodeResponse(*Encode(in));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->ok());
  EXPECT_EQ(back->ID, "id1");
  EXPECT_EQ((*back->Result)["rows"][0]["n"].get<double>(), 1.0);

  auto err = DecodeResponse(*Encode(Failure("id2", "DB_ERROR", "unknown app: x")));
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(err->ok());
  EXPECT_EQ(err->Error->Code, "DB_ERROR");
  EXPECT_EQ(err->Error->Message, "unknown app: x");
  // A failure carries no result, so Result stays unset instead of holding a null.
  EXPECT_FALSE(err->Result.has_value());

  EXPECT_FALSE(DecodeResponse(R"({"id":"a","status":3})").ok());
  EXPECT_FALSE(DecodeResponse(R"({"id":"a","status":"error","error":"x"})").ok());
}

TEST(Records, Constructors) {
  absl::TimeZone local = absl::LocalTimeZone();
  // Built in the local zone because the ID is written in local time; the expected digits are then
  // the same wherever the test runs. The 42 microseconds are padded to 000042.
  absl::Time t =
      absl::FromCivil(absl::CivilSecond(2025, 3, 4, 10, 15, 30), local) + absl::Microseconds(42);
  EXPECT_EQ(generateID(t), "req_20250304101530.000042");
  Request r = NewRequest("log_event", Json{{"a", 1}});
  EXPECT_EQ(r.TimeoutMs, 5000);
  EXPECT_TRUE(r.TenantID.empty());
  EXPECT_EQ(r.ID.rfind("req_", 0), 0u);
  // The prefix, fourteen digits of date and time, the dot and six digits of microseconds: 25
  // characters.
  EXPECT_EQ(r.ID.size(), 4 + 14 + 1 + 6);
}

// Here, unlike in request parameters, integers must not pass through a double: 2^53 + 1 would come
// back as 2^53. The unsigned maximum does not fit a signed integer, so both kinds are needed. 1e3
// is a double because of its exponent, yet it is written as 1000.
TEST(Records, ResponseNumbersKeepTheirKind) {
  auto r = DecodeResponse(
      R"({"id":"n","status":"success","result":{"big":9007199254740993,"min":-9223372036854775808,)"
      R"("umax":18446744073709551615,"f":1.5,"e":1e3,"l":[1,{"x":-2}]}})");
  ASSERT_TRUE(r.ok()) << r.status();
  const Json& j = *r->Result;
  EXPECT_EQ(j["big"].get<int64_t>(), 9007199254740993);  // 2^53 + 1, exact
  EXPECT_EQ(j["min"].get<int64_t>(), INT64_MIN);
  EXPECT_EQ(j["umax"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["e"].is_number_float());
  EXPECT_TRUE(j["l"][0].is_number_integer());
  EXPECT_EQ(j["l"][1]["x"].get<int64_t>(), -2);
  // And they go out again as they came.
  EXPECT_EQ(*Encode(j), R"({"big":9007199254740993,"e":1000,"f":1.5,"l":[1,{"x":-2}],)"
                        R"("min":-9223372036854775808,"umax":18446744073709551615})");
}

TEST(Records, NestingIsBoundedWithoutRecursion) {
  // arrays(3) is [[[]]], and objects(2) is {"k":{"k":0}}; the innermost 0 is no container and adds
  // no level.
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"k":)";
    return s + "0" + std::string(n, '}');
  };
  // The document is one level: 511 more fit, 512 do not; far deeper input fails the same way.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"id":"a","result":)" + arrays(511) + "}", true},
      {R"({"id":"a","result":)" + arrays(512) + "}", false},
      {R"({"id":"a","result":)" + objects(511) + "}", true},
      {R"({"id":"a","result":)" + objects(512) + "}", false},
      {R"({"id":"a","result":)" + arrays(200000) + "}", false},
      {R"({"id":"a","result":)" + objects(200000) + "}", false},
      {arrays(200000), false},
  };
  for (const Case& c : cases) {
    auto r = DecodeResponse(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body.size();
    if (!c.ok) {
      // The depth error also wins for the last case, whose top level is a list and not a response
      // object at all.
      EXPECT_EQ(r.status().message(), "json: nesting deeper than 512 levels");
    }
    // The wrapping adds two levels, the request and its params, so a body of 512 levels reaches
    // 514. The check therefore binds only for bodies that were refused above.
    auto q = DecodeRequest(R"({"id":"a","action":"x","params":{"p":)" + c.body + "}}");
    EXPECT_FALSE(q.ok() && !c.ok);
  }
  // Encoding walks values with its own stack, so a deep value built in code is written too.
  Json deep = Json::array();
  // p follows the innermost list. Each list gets a single element, so no later push_back moves the
  // one p points to. The outer list plus 100000 pushes make the 100001 levels expected below.
  Json* p = &deep;
  for (int i = 0; i < 100000; ++i) {
    p->push_back(Json::array());
    p = &p->back();
  }
  std::string out;
  AppendJson(out, deep);
  EXPECT_EQ(out, arrays(100001));
}

TEST(Frame, TheBodyGrowsWithWhatArrives) {
  // 10 MiB announced, three bytes sent: the reader fails without having reserved 10 MiB
  // (checked by the process tests through the service's memory); here the errors.
  StringStream s(header(kMaxMessageSize) + "abc");
  EXPECT_EQ(readMessage(s).status().message(), "unexpected EOF");
  // 3 MiB handed out at most 1000 bytes at a time takes more than three thousand reads, so the
  // body has to be put together in order from many small pieces.
  std::string big(3 << 20, 'z');
  StringStream whole(header(static_cast<uint32_t>(big.size())) + big, 1000);
  auto got = readMessage(whole);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
}

}  // namespace
}  // namespace trevik::protocol
