/*
 * Tests the JSON-RPC layer from the tokenizer up: token fields and errors, the parameter scanner,
 * the reply writers, the handler table and complete requests through jsonrpc_process. A request is
 * tokenized, its envelope checked, its method looked up in a sorted table, and the handler found
 * there scans the params and writes the reply into the caller's buffer. JsonRpcTest supplies a
 * small server for the tests that need one; the others call the lower functions directly.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/backends/vantrel_plugin/AllocationCounter.h"
#include "tests/backends/vantrel_plugin/TestAllocator.h"

namespace {

// Minimal handler: it counts its calls when user points to an int and writes a fixed result. Its
// return value 0 is what jsonrpc_process returns to the caller.
int echoHandler(int id, void* user, void*, const jsonrpc_request*, char* out, size_t out_size) {
    if (user != nullptr) ++*static_cast<int*>(user);
    jsonrpc_write_result(id, out, out_size, "{\"status\":0}");
    return 0;
}

class JsonRpcTest : public ::testing::Test {
protected:
    // Room for 8 handlers and 128 tokens; tests below run into both limits.
    void SetUp() override { ASSERT_EQ(jsonrpc_init(allocator_.get(), &server_, 8, 128), 0); }

    std::string process(const std::string& request, int* result = nullptr, int* handled = nullptr) {
        char out[512];
        // The filler makes sure that the string returned below ends where jsonrpc_process put a
        // terminator, not at a zero that happened to be there.
        std::memset(out, 'x', sizeof out);
        int r = jsonrpc_process(server_, request.c_str(), request.size(), out, sizeof out, handled);
        if (result) *result = r;
        return out;
    }

    testsupport_dsp::TestAllocator allocator_;
    jsonrpc_server* server_ = nullptr;
};

TEST_F(JsonRpcTest, EnvelopeReplies) {
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, "qvctl_version", echoHandler, nullptr), 0);
    // 63 characters is the longest method name a request may carry; a case below shows 64 being
    // refused.
    const std::string m63(63, 'm');
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, m63.c_str(), echoHandler, nullptr), 0);
    std::string too_many = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":[";
    // 131 array entries and 9 tokens of envelope make 140, over the limit of 128.
    for (int i = 0; i < 130; ++i) too_many += "1,";
    too_many += "1]}";
    struct Case {
        std::string request;
        std::string reply;
        int result;
    };
    // Errors found before the method lookup answer with id -1, even if the request had a readable
    // id. An unknown method is reported under the request's own id.
    const std::string err = "{\"id\":-1,\"jsonrpc\":\"2.0\",\"error\":{\"code\":";
    // A request whose containers nest `levels` deep: the envelope and params are two.
    auto nested = [](int id, int levels) {
        // With a limit of 64, the accepted request has 62 bracket pairs and the refused one 63.
        // levels must be at least 2, or the cast to size_t wraps to a huge length.
        return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":{\"a\":" +
               std::string(static_cast<size_t>(levels - 2), '[') + std::string(static_cast<size_t>(levels - 2), ']') +
               "}}";
    };
    // The result column repeats the code in the reply, or 0 for success: -32700 for text that
    // fails to tokenize or exceeds a limit, -32600 for a bad envelope, -32601 for an unknown
    // method. The 100000 brackets break both limits, and the token limit is the one reported.
    const std::vector<Case> cases = {
        {nested(6, JSONRPC_MAX_DEPTH), "{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}", 0},
        {nested(7, JSONRPC_MAX_DEPTH + 1), err + "-32700,\"message\":\"Nested deeper than 64 levels\"}}", -32700},
        {std::string(100000, '['), err + "-32700,\"message\":\"More than 128 tokens\"}}", -32700},
        {"{", err + "-32700,\"message\":\"Partial JSON parsed\"}}", -32700},
        {"{\"a\":\"\\x\"}", err + "-32700,\"message\":\"Invalid character in string\"}}", -32700},
        {too_many, err + "-32700,\"message\":\"More than 128 tokens\"}}", -32700},
        {"[1,2,3]", err + "-32600,\"message\":\"Invalid request\"}}", -32600},
        {"{\"id\":1,\"method\":\"qvctl_version\"}", err + "-32600,\"message\":\"Invalid request\"}}", -32600},
        {"{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(64, 'm') + "\",\"params\":{}}",
         err + "-32600,\"message\":\"Invalid request\"}}", -32600},
        {"{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\"}",
         err + "-32600,\"message\":\"No params object\"}}", -32600},
        {"{\"id\":1,\"jsonrpc\":2,\"method\":\"qvctl_version\",\"params\":{}}",
         err + "-32600,\"message\":\"Version error\"}}", -32600},
        {"{\"id\":2,\"jsonrpc\":\"2.1\",\"method\":\"qvctl_version\",\"params\":{}}",
         err + "-32600,\"message\":\"Version error\"}}", -32600},
        {"{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"nope\",\"params\":{}}",
         "{\"id\":3,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found: nope\"}}", -32601},
        {"{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}",
         "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}", 0},
        {"{\"id\":5,\"jsonrpc\":\"2.0\",\"method\":\"" + m63 + "\",\"params\":{},\"ts\":123}",
         "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}", 0},
    };
    // The rows share one server, so ids do not rise steadily down the table; a drop from 6 to 4
    // must not stop a reply.
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_EQ(process(c.request, &result), c.reply) << c.request;
        EXPECT_EQ(result, c.result) << c.request;
    }
}

TEST_F(JsonRpcTest, TableIsSortedAndFoundByBisection) {
    int calls[3] = {0, 0, 0};
    const char* names[] = {"zeta", "alpha", "mid"};
    // Names are added out of order on purpose. calls[] follows the order of adding, so calls[0]
    // belongs to zeta although zeta ends up last in the table.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(jsonrpc_add_rpc_handler(server_, names[i], echoHandler, &calls[i]), 0);
    EXPECT_STREQ(jsonrpc_get_handler(server_, 1)->name, "alpha");
    EXPECT_STREQ(jsonrpc_get_handler(server_, 2)->name, "mid");
    EXPECT_STREQ(jsonrpc_get_handler(server_, 3)->name, "zeta");
    // Positions start at 1, which leaves 0 free to mean that no handler was found.
    EXPECT_EQ(jsonrpc_get_handler(server_, 0), nullptr);
    EXPECT_EQ(jsonrpc_get_handler(server_, 4), nullptr);

    // -7 is no possible position, so the checks show that handled is written both for a hit and
    // for a miss.
    int handled = -7;
    process("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"zeta\",\"params\":{}}", nullptr, &handled);
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(calls[0], 1);
    process("{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"none\",\"params\":{}}", nullptr, &handled);
    EXPECT_EQ(handled, 0);

    EXPECT_EQ(jsonrpc_add_rpc_handler(server_, nullptr, echoHandler, nullptr), 1);
    // Registration takes names of up to 64 characters; a null or longer name returns 1, which
    // differs from the -1 of a full table.
    EXPECT_EQ(jsonrpc_add_rpc_handler(server_, std::string(65, 'a').c_str(), echoHandler, nullptr), 1);
    EXPECT_EQ(jsonrpc_add_rpc_handler(server_, std::string(64, 'a').c_str(), echoHandler, nullptr), 0);

    int context = 0;
    // "*" sets the context of every registered handler. There are four now, and the row of a's
    // sorts ahead of alpha, which moves mid from position 2 to 3.
    EXPECT_EQ(jsonrpc_set_handler_context(server_, "*", &context), 0);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(jsonrpc_get_handler(server_, i)->context, &context);
    EXPECT_EQ(jsonrpc_set_handler_context(server_, "mid", nullptr), 0);
    EXPECT_EQ(jsonrpc_get_handler(server_, 3)->context, nullptr);
    EXPECT_EQ(jsonrpc_set_handler_context(server_, "unknown", nullptr), 1);

    // Four names are in the table already, so these four fill it to its capacity of 8 and the next
    // one is turned away.
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d", i);
        EXPECT_EQ(jsonrpc_add_rpc_handler(server_, name, echoHandler, nullptr), i < 4 ? 0 : -1);
    }
    EXPECT_EQ(jsonrpc_add_rpc_handler(server_, "full", echoHandler, nullptr), -1);
}

TEST_F(JsonRpcTest, DuplicateNameAborts) {
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, "same", echoHandler, nullptr), 0);
    // A duplicate name ends the process instead of returning a code. EXPECT_DEATH runs the call in
    // a child process and looks for the text in its error output, so the test run itself survives.
    EXPECT_DEATH(jsonrpc_add_rpc_handler(server_, "same", echoHandler, nullptr), "registered twice");
}

TEST_F(JsonRpcTest, NonMonotonicIdIsLoggedAndHandled) {
    int calls = 0;
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, "m", echoHandler, &calls), 0);
    // Created after the registration, so that just the log lines from the two requests are
    // counted.
    testsupport_dsp::LogCapture logs;
    process("{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{}}");
    process("{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{}}");
    EXPECT_EQ(calls, 2);
    // The first 7 passes silently. The second is not greater than the last id, so an equal id
    // already counts as out of order, yet both calls reach the handler.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "Message ID 7 not monotonic (last id was 7)");
}

// Requests in buffers of exactly their length, nothing behind them: the scanner reads
// every value within its token, and a key's value is its own child, never a token
// behind the object's closing brace ({"id"}2 read the 2 from past the buffer's end).
TEST_F(JsonRpcTest, ExactLengthRequestsAreReadWithinTheirTokens) {
    // Replies with the scan's count and its three values, so each row shows what was stored and
    // what kept its starting value.
    auto reading = [](int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
        // -1 shows up in the reply when i is not stored, as in the row with the bare key. In the
        // 200-digit row n is 3, so there the -1 was stored by the scan.
        int i = -1;
        unsigned long long llu = 0;
        double lf = 0;
        const int stored = jsonrpc_scan_params(req, "i:d,llu:llu,lf:lf", &i, &llu, &lf);
        return jsonrpc_write_result(id, out, out_size, "{\"n\":%d,\"i\":%d,\"llu\":%llu,\"lf\":%g}", stored, i, llu,
                                    lf);
    };
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, "m", reading, nullptr), 0);
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::string invalid = "{\"id\":-1,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}";
    const Case cases[] = {
        {"{\"id\"}2", invalid},
        {"{\"id\"}-2.5e300", invalid},
        {"{\"id\",\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{}}", invalid},
        {"{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"i\":-7,\"llu\":18446744073709551615,\"lf\":0.25}}",
         "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"n\":3,\"i\":-7,\"llu\":18446744073709551615,\"lf\":0.25}}"},
        // A key without a value inside params ends the scan there.
        {"{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"i\"}}",
         "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"n\":0,\"i\":-1,\"llu\":0,\"lf\":0}}"},
        {"{\"id\":5,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"i\":\"12\",\"llu\":\"9\",\"lf\":\"-1e1\"}}",
         "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"n\":3,\"i\":12,\"llu\":9,\"lf\":-10}}"},
        // Numbers longer than any a method takes are read as far as the copy goes.
        {"{\"id\":6,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"i\":" + std::string(200, '1') +
             ",\"llu\":1,\"lf\":1}}",
         "{\"id\":6,\"jsonrpc\":\"2.0\",\"result\":{\"n\":3,\"i\":-1,\"llu\":1,\"lf\":1}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A std::string would put a zero behind the text and hide an overrun. This array has no
        // terminator, so reading one byte too far leaves the allocation, where a memory checker
        // can see it.
        const std::unique_ptr<char[]> exact(new char[c.request.size()]);
        std::memcpy(exact.get(), c.request.data(), c.request.size());
        char out[512];
        jsonrpc_process(server_, exact.get(), c.request.size(), out, sizeof out, nullptr);
        EXPECT_EQ(std::string(out), c.reply);
    }
}

TEST(JsonRpcTokenizer, TokenFields) {
    const char* text = "{\"a\":[1,\"x\"],\"b\":{\"c\":true}}";
    jsonrpc_token t[16];
    // Nine tokens in order of appearance: containers, keys and values each take one, and a
    // container comes before its contents.
    ASSERT_EQ(jsonrpc_tokenize(text, std::strlen(text), t, 16), 9);
    struct Expected {
        int kind, start, end, size, parent;
    };
    // Offsets are half-open and leave out a string's quotes: the key a is 2 to 3, while the array
    // is 5 to 12 with its brackets. size counts direct children, so an object counts its keys and
    // a key has 1 for its value. parent is an index: the array's is 1, the key a, and the root has
    // -1.
    const Expected expected[] = {
        {JSONRPC_OBJECT, 0, 28, 2, -1},   {JSONRPC_STRING, 2, 3, 1, 0},  {JSONRPC_ARRAY, 5, 12, 2, 1},
        {JSONRPC_PRIMITIVE, 6, 7, 0, 2},  {JSONRPC_STRING, 9, 10, 0, 2}, {JSONRPC_STRING, 14, 15, 1, 0},
        {JSONRPC_OBJECT, 17, 27, 1, 5},   {JSONRPC_STRING, 19, 20, 1, 6}, {JSONRPC_PRIMITIVE, 22, 26, 0, 7},
    };
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(t[i].kind, expected[i].kind) << i;
        EXPECT_EQ(t[i].start, expected[i].start) << i;
        EXPECT_EQ(t[i].end, expected[i].end) << i;
        EXPECT_EQ(t[i].size, expected[i].size) << i;
        EXPECT_EQ(t[i].parent, expected[i].parent) << i;
    }
    EXPECT_EQ(jsonrpc_token_length(&t[8]), 4);
    // Containers have no text of their own: their length is -1 and their text is null.
    EXPECT_EQ(jsonrpc_token_length(&t[0]), -1);
    EXPECT_EQ(jsonrpc_token_text(text, &t[0]), nullptr);
    EXPECT_EQ(jsonrpc_token_text(text, &t[1]), text + 2);
    // Zero means equal, as with strcmp. The next check shows that a matching prefix is not enough.
    EXPECT_EQ(jsonrpc_token_equals(text, &t[1], "a"), 0);
    EXPECT_NE(jsonrpc_token_equals(text, &t[1], "ab"), 0);
    EXPECT_NE(jsonrpc_token_equals(text, &t[8], "true"), 0);  // a primitive is not a string
}

TEST(JsonRpcTokenizer, Errors) {
    struct Case {
        std::string text;
        int capacity;
        int result;
    };
    // -1 means too few tokens, -2 an invalid character and -3 input that ends too early; a
    // positive result is the token count. [1,2,3] needs four tokens, one for the array itself, and
    // so fails with a capacity of 3.
    const std::vector<Case> cases = {
        {"[1,2,3]", 3, -1},
        {"{\"a\":\"\\q\"}", 8, -2},
        {"{\"a\":\"\\u12G4\"}", 8, -2},
        {"{\"a\":\"\\u12AF\\n\\t\\/\\\\\\\"\"}", 8, 3},
        {"{]", 8, -2},
        {"}", 8, -2},
        {"{\"a\":tr\x01ue}", 8, -2},
        {"{\"a\":\"open", 8, -3},
        {"{\"a\":[1,2", 8, -3},
        {std::string("{\"a\":1}\0{", 9), 8, 3},  // a NUL ends the input
    };
    for (const auto& c : cases) {
        // The vector has exactly the stated capacity, so a token written beyond it would be out of
        // bounds.
        std::vector<jsonrpc_token> t(static_cast<size_t>(c.capacity));
        EXPECT_EQ(jsonrpc_tokenize(c.text.data(), c.text.size(), t.data(), c.capacity), c.result) << c.text;
    }
}

// Tokenizes a text without a server, so the scanner can be called directly. req points into this
// object's own text and tokens, so a copied or moved fixture would still refer to the old one; use
// it in place and keep it alive as long as token pointers from it are in use.
struct ScanFixture {
    explicit ScanFixture(const std::string& json) : text(json) {
        // n is negative when the text fails to tokenize, so a test can check it before it trusts
        // the scan.
        n = jsonrpc_tokenize(text.c_str(), text.size(), tokens, 64);
        req = {text.c_str(), tokens, n};
    }
    std::string text;
    jsonrpc_token tokens[64];
    int n;
    jsonrpc_request req;
};

TEST(JsonRpcScanner, TypedItems) {
    ScanFixture f(
        "{\"params\":{\"d\":\"5\",\"ll\":-9000000000,\"u\":4000000000,\"llu\":18000000000000000000,"
        "\"f\":1.5,\"lf\":0.1,\"b\":true,\"nb\":false,\"tb\":\"trueish\",\"s\":\"abc\","
        "\"topology_details.fiir.max_num_fir_taps\":512,\"dup\":1,\"dup\":2,\"arr\":[1,2]}}");
    ASSERT_GT(f.n, 0);
    int d = 0, flat = 0, dup = 0;
    long long ll = 0;
    unsigned u = 0;
    unsigned long long llu = 0;
    float fl = 0;
    double lf = 0, wf = 0;
    bool b = false, nb = true, tb = false;
    char s[8];
    const jsonrpc_token* arr = nullptr;
    // Items are name:type pairs matched to the pointers by position, and blanks or a newline may
    // separate them. The key f is read twice, as f into a float and as 3f into a double, so
    // reading a key does not use it up. A wrong pointer type is not caught by the compiler, since
    // the arguments are variadic.
    int stored = jsonrpc_scan_params(&f.req,
                                     "d:d, ll:lld, u:u, llu:llu, f:f, lf:lf, f:3f, b:b, nb:b, tb:b, s:8s,\n"
                                     "topology_details.fiir.max_num_fir_taps:d, dup:d, arr:t",
                                     &d, &ll, &u, &llu, &fl, &lf, &wf, &b, &nb, &tb, s, &flat, &dup, &arr);
    // The count covers items, not keys: f counts twice and dup once.
    EXPECT_EQ(stored, 14);
    // The request has "5" in quotes; numeric items accept a number written as a string.
    EXPECT_EQ(d, 5);
    // The next three values each need their own type: -9000000000 does not fit 32 bits, 4000000000
    // is above INT_MAX, and 18000000000000000000 is above LLONG_MAX.
    EXPECT_EQ(ll, -9000000000LL);
    EXPECT_EQ(u, 4000000000u);
    EXPECT_EQ(llu, 18000000000000000000ULL);
    EXPECT_FLOAT_EQ(fl, 1.5f);
    EXPECT_DOUBLE_EQ(lf, 0.1);
    EXPECT_DOUBLE_EQ(wf, 1.5);
    EXPECT_TRUE(b);
    EXPECT_FALSE(nb);
    // The value is the string "trueish": a text that begins with true is read as true.
    EXPECT_TRUE(tb);
    EXPECT_STREQ(s, "abc");
    // The dots are part of one flat key, not a path through nested objects.
    EXPECT_EQ(flat, 512);
    // Of two equal keys the first one wins.
    EXPECT_EQ(dup, 1);
    // Type t hands out a pointer to the token itself, so the caller can walk the array's entries.
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->kind, JSONRPC_ARRAY);
}

TEST(JsonRpcScanner, OptionalAndStoppingItems) {
    int instance = -1;
    float gain = -1;
    ScanFixture only_gain("{\"params\":{\"gain\":2.5}}");
    // The question mark makes an item optional: when its key is missing, the scan leaves the
    // variable alone, does not count it and goes on.
    EXPECT_EQ(jsonrpc_scan_params(&only_gain.req, "_instance:?d,gain:f", &instance, &gain), 1);
    EXPECT_EQ(instance, -1);
    EXPECT_FLOAT_EQ(gain, 2.5f);

    // Reset because the scan above stored 2.5; the check below needs to see that gain stays
    // untouched.
    gain = -1;
    ScanFixture only_instance("{\"params\":{\"_instance\":3}}");
    EXPECT_EQ(jsonrpc_scan_params(&only_instance.req, "_instance:?d,gain:f", &instance, &gain), 1);
    EXPECT_EQ(instance, 3);
    EXPECT_FLOAT_EQ(gain, -1);

    ScanFixture f("{\"params\":{\"a\":1,\"name\":\"12345678\",\"o\":{\"x\":1}}}");
    int a = 0, b = 0;
    // A missing required key stops the scan, so a is not read although it is there. An unknown
    // type, as in the next two calls, stops it the same way.
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "missing:d,a:d", &b, &a), 0);
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "a:q,a:d", &a, &b), 0);
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "a:llld", &a), 0);
    char name[8];
    std::memset(name, 'z', sizeof name);
    // The width is the buffer size including the terminator: eight characters need nine bytes, so
    // 8s fails here and 9s succeeds below. The count of 1 is for a.
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "a:d,name:8s", &a, name), 1);
    EXPECT_EQ(name[0], '\0');  // a text that does not fit leaves an empty string behind
    char nine[9];
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "name:9s", nine), 1);
    EXPECT_STREQ(nine, "12345678");
    // A string item must state its width, and it accepts only a string: without a width, or with
    // an object as the value, nothing is stored.
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "name:s", nine), 0);
    EXPECT_EQ(jsonrpc_scan_params(&f.req, "o:16s", nine), 0);

    ScanFixture no_params("{\"id\":1}");
    // A request without params counts as having no items, not as an error of its own.
    EXPECT_EQ(jsonrpc_scan_params(&no_params.req, "a:d", &a), 0);
}

TEST(JsonRpcWriters, CutsKeepTheEnvelopeClosed) {
    char out[48];
    // The header takes 34 characters and the closing brace one, which leaves 12 of the 47 for the
    // body: the opening {"text":" and three a's. The body is cut without regard to its own syntax,
    // and the writer still returns 0.
    ASSERT_EQ(jsonrpc_write_result(12, out, sizeof out, "{\"text\":\"%s\"}", std::string(100, 'a').c_str()), 0);
    EXPECT_EQ(std::strlen(out), sizeof out - 1);
    EXPECT_EQ(out[sizeof out - 2], '}');
    EXPECT_EQ(std::string(out).rfind("{\"id\":12,\"jsonrpc\":\"2.0\",\"result\":", 0), 0u);

    char tiny[20];
    // Here not even the header fits in 20 bytes, so the writer returns 4 instead of cutting.
    EXPECT_EQ(jsonrpc_write_result(1, tiny, sizeof tiny, "{}"), 4);

    // The header is 58 characters; 24 bytes stay in reserve for the closing characters.
    char err[100];
    // Of the 100 bytes, 24 are reserve, 58 header and 1 the terminator, so 17 e's remain. The
    // return value is the error code itself, which lets a handler return the writer's result
    // directly.
    EXPECT_EQ(jsonrpc_write_error(1, -32603, err, sizeof err, "%s", std::string(100, 'e').c_str()), -32603);
    EXPECT_EQ(std::string(err), "{\"id\":1,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"" +
                                    std::string(100 - 24 - 58 - 1, 'e') + "\"}}");
    char small[64];
    // The finished reply would be 62 characters and fit, but 64 less the reserve of 24 is 40,
    // short of the 58-character header, so the reserve decides.
    EXPECT_EQ(jsonrpc_write_error(1, -32603, small, sizeof small, "x"), 4);

    char ok[128];
    EXPECT_EQ(jsonrpc_write_error(9, -32602, ok, sizeof ok, "bad %d", 3), -32602);
    EXPECT_STREQ(ok, "{\"id\":9,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"bad 3\"}}");
}

TEST_F(JsonRpcTest, ProcessingAllocatesNothing) {
    // Puts the scanned channel and delay into the reply, so the final comparison proves that the
    // scan and the formatting really ran while allocations were counted.
    auto scanning = [](int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
        int channel = 0;
        float delay = 0;
        char name[16];
        jsonrpc_scan_params(req, "channel:d,delay_ms:f,name:16s", &channel, &delay, name);
        return jsonrpc_write_result(id, out, out_size, "{\"status\":%d,\"delay\":%f}", channel, delay);
    };
    ASSERT_EQ(jsonrpc_add_rpc_handler(server_, "qvctl_delay_set", scanning, nullptr), 0);
    const std::string request =
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_delay_set\",\"params\":{\"channel\":2,\"delay_ms\":1.5,\"name\":\"x\"}}";
    char out[256];
    // Starts after the handler is registered and the request string built, both outside what is
    // measured. The reply goes to a stack buffer.
    testsupport_dsp::AllocationCounter counter;
    int r = jsonrpc_process(server_, request.c_str(), request.size(), out, sizeof out, nullptr);
    // Read before the other checks, so that they cannot add to the count.
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(r, 0);
    // %f prints six decimals, hence 1.500000 for a delay of 1.5; the status 2 is the channel.
    EXPECT_STREQ(out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"status\":2,\"delay\":1.500000}}");
}

}  // namespace
