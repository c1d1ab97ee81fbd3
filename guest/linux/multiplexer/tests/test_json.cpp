// The restricted JSON reader: what parses, the exact error texts, and writing back.
#include <gtest/gtest.h>

#include <string>

#include "guest/linux/multiplexer/json.h"

namespace {

/* The compact text of a parse, or "error: " and the error text. */
std::string
roundTrip(const std::string &input)
{
	char *error = nullptr;
	struct json_node *node = json_parse(input.c_str(), &error);
	if (node == nullptr) {
		std::string out = std::string("error: ") + (error != nullptr ? error : "(none)");
		free(error);
		return out;
	}
	char *text = json_to_string(node);
	std::string out = text;
	free(text);
	json_free(node);
	return out;
}

std::string
nested(int depth)
{
	std::string s = "{";
	for (int i = 1; i < depth; i++)
		s += "\"a\":{";
	for (int i = 0; i < depth; i++)
		s += "}";
	return s;
}

} // namespace

TEST(Json, ParsesAndReportsAsTheDialectSays)
{
	struct {
		std::string input, expected;
	} cases[] = {
		{ "", "error: empty input" },
		{ "   ", "error: expected object" },
		{ "[{}]", "error: expected object: [{}]" },
		{ "{}", "{}" },
		{ " { \"b\" : 1 ,\n\"a\":2 } ", "{\"a\":2,\"b\":1}" },
		{ "{\"a\":01}", "error: invalid number: 01}" },
		{ "{\"a\":-0,\"b\":0,\"c\":-12}", "{\"a\":0,\"b\":0,\"c\":-12}" },
		{ "{\"a\":1.5}", "error: invalid number: 1.5}" },
		{ "{\"a\":+1}", "error: invalid boolean: +1}" },
		{ "{\"a\":9223372036854775808}", "error: invalid number: 92233720..." },
		{ "{\"a\":null}", "error: invalid boolean: null}" },
		{ "{\"a\":true,\"b\":false}", "{\"a\":true,\"b\":false}" },
		{ "{\"a\":[1]}", "error: tokenization error: 1]}" },
		{ "{\"a\":[{\"x\":\"y\"},{}]}", "{\"a\":[{\"x\":\"y\"},{}]}" },
		{ "{\"a\":[]}", "{\"a\":[]}" },
		{ "{\"a\":[{},]}", "error: invalid array: ]}" },
		{ "{\"a\":[\"s\"]}", "error: invalid array member: \"s\"]}" },
		{ "{\"a\":\"x\\ny\\u00e9\"}", "{\"a\":\"x\\ny\\u00e9\"}" },
		{ "{\"a\":\"x\\q\"}", "error: tokenization error: \\q\"}" },
		{ "{\"a\":\"\"}", "error: invalid string: \"\"}" },
		{ "{\"\":1}", "error: invalid key: \"\":1}" },
		{ "{\"a\":1,\"a\":2}", "error: duplicate key: \"a\":2}" },
		{ "{\"a\" 1}", "error: tokenization error: 1}" },
		{ "{\"a\":{},}", "error: invalid object: }" },
		{ "{\"a\":1}x", "error: tokenization error: x" },
		{ "{}}", "error: unexpected trailing data: }" },
		{ "{\"a\":1 \"b\":2}", "error: invalid object: \"b\":2}" },
		{ "{\"a\":,}", "error: unexpected value when parsing object: ,}" },
		{ "{\"a\":\"tab\there\"}", "error: tokenization error: \there\"}" },
		{ "{\"a\":1", "error: tokenization error: 1" },
		{ "{\"key\":\"value\"", "error: invalid object" },
		{ nested(200), nested(200) },
		{ nested(201), "error: parse depth exceeded: {}}}}}}}..." },
	};
	for (auto &c : cases)
		EXPECT_EQ(roundTrip(c.input), c.expected) << c.input;
}

TEST(Json, KeyLookupsSayWhatWasWrong)
{
	struct json_node *root = json_parse(
	    "{\"s\":\"text\",\"n\":42,\"b\":true,\"o\":{\"x\":1},\"a\":[{\"i\":1},{\"i\":2}]}", nullptr);
	ASSERT_NE(root, nullptr);
	const char *s;
	int64_t n;
	int b;
	struct json_node *o, *a;
	char *error = nullptr;

	EXPECT_EQ(json_get_key_string(root, "s", &s, &error), 0);
	EXPECT_STREQ(s, "text");
	EXPECT_EQ(json_get_key_number(root, "n", &n, &error), 0);
	EXPECT_EQ(n, 42);
	EXPECT_EQ(json_get_key_boolean(root, "b", &b, &error), 0);
	EXPECT_EQ(b, 1);
	EXPECT_EQ(json_get_key_object(root, "o", &o, &error), 0);
	EXPECT_EQ(json_get_key_array(root, "a", &a, &error), 0);
	int64_t sum = 0;
	for (struct json_node *e = json_array_first(a); e != nullptr; e = json_array_next(e)) {
		ASSERT_EQ(json_get_key_number(e, "i", &n, nullptr), 0);
		sum += n;
	}
	EXPECT_EQ(sum, 3);
	EXPECT_EQ(json_array_next(o), nullptr);
	EXPECT_EQ(json_array_first(o), nullptr);

	auto check = [&](int rc, const char *text) {
		EXPECT_EQ(rc, -1);
		ASSERT_NE(error, nullptr);
		EXPECT_STREQ(error, text);
		free(error);
		error = nullptr;
	};
	check(json_get_key_string(root, "n", &s, &error), "key \"n\" expected a string");
	check(json_get_key_number(root, "s", &n, &error), "key \"s\" expected a number");
	check(json_get_key_boolean(root, "s", &b, &error), "key \"s\" expected a boolean");
	check(json_get_key_object(root, "a", &o, &error), "key \"a\" expected an object");
	check(json_get_key_array(root, "s", &a, &error), "key \"s\" expected an array");
	check(json_get_key_string(root, "missing", &s, &error), "key \"missing\" not found");
	check(json_get_key_string(a, "x", &s, &error), "key \"x\" not found");
	json_free(root);
	json_free(nullptr);
	EXPECT_EQ(json_to_string(nullptr), nullptr);
}
