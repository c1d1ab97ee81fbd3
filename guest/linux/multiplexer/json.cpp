// The restricted JSON reader and writer: one pass for tokens, one over the tokens for the tree.
#include "guest/linux/multiplexer/json.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "guest/linux/multiplexer/vuzi.h"

struct json_node {
	enum json_kind kind;
	std::string name;
	bool named = false;
	struct json_node *parent = nullptr;
	std::string string;
	int64_t number = 0;
	int boolean = 0;
	std::map<std::string, struct json_node *> members; /* ordered by name, bytewise */
	std::vector<struct json_node *> elements;
	size_t index = 0; /* place among the parent array's elements */
};

namespace {

enum token_kind { T_OPEN_BRACE, T_CLOSE_BRACE, T_OPEN_BRACKET, T_CLOSE_BRACKET, T_COMMA,
	T_COLON, T_QUOTE, T_VALUE, T_END };

struct token {
	enum token_kind kind;
	size_t offset;
	size_t length;
};

#define JSON_MAXIMUM_DEPTH 200

struct json_parser {
	const char *input;
	size_t size;
	std::vector<token> tokens;
	size_t at = 0;
	u_int depth = 0;
	std::string error;
	bool failed = false;

	void fail(const char *message, size_t offset)
	{
		if (failed)
			return;
		failed = true;
		if (offset >= size) {
			error = message;
			return;
		}
		size_t left = size - offset, n = left > 8 ? 8 : left;
		error = std::string(message) + ": " + std::string(input + offset, n) +
		    (left > 8 ? "..." : "");
	}
	void failToken(const char *message) { fail(message, tokens[at].offset); }
	const token &peek() const { return tokens[at]; }
};

bool
json_hex(char ch)
{
	return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool
json_tokenize(json_parser &p)
{
	const char *s = p.input;
	size_t i = 0, n = p.size;
	bool in_string = false;

	p.tokens.reserve(1024);
	while (i < n) {
		u_char ch = (u_char)s[i];
		if (in_string) {
			if (ch == '"') {
				p.tokens.push_back({ T_QUOTE, i, 0 });
				in_string = false;
				i++;
				continue;
			}
			size_t start = i;
			while (i < n && s[i] != '"') {
				ch = (u_char)s[i];
				if (ch < 0x20) {
					p.fail("tokenization error", i);
					return false;
				}
				if (ch == '\\') {
					if (i + 1 >= n) {
						p.fail("tokenization error", i);
						return false;
					}
					char e = s[i + 1];
					if (e == 'u') {
						if (i + 5 >= n || !json_hex(s[i + 2]) || !json_hex(s[i + 3]) ||
						    !json_hex(s[i + 4]) || !json_hex(s[i + 5])) {
							p.fail("tokenization error", i);
							return false;
						}
						i += 6;
						continue;
					}
					if (strchr("bfnrt\"/\\", e) == nullptr || e == '\0') {
						p.fail("tokenization error", i);
						return false;
					}
					i += 2;
					continue;
				}
				i++;
			}
			if (i >= n) {
				p.fail("tokenization error", start);
				return false;
			}
			p.tokens.push_back({ T_VALUE, start, i - start });
			continue;
		}
		switch (ch) {
		case '\t':
		case '\n':
		case '\r':
		case ' ':
			i++;
			continue;
		case '{':
			p.tokens.push_back({ T_OPEN_BRACE, i++, 0 });
			continue;
		case '}':
			p.tokens.push_back({ T_CLOSE_BRACE, i++, 0 });
			continue;
		case '[':
			p.tokens.push_back({ T_OPEN_BRACKET, i++, 0 });
			continue;
		case ']':
			p.tokens.push_back({ T_CLOSE_BRACKET, i++, 0 });
			continue;
		case ',':
			p.tokens.push_back({ T_COMMA, i++, 0 });
			continue;
		case ':':
			p.tokens.push_back({ T_COLON, i++, 0 });
			continue;
		case '"':
			p.tokens.push_back({ T_QUOTE, i++, 0 });
			in_string = true;
			continue;
		}
		/* A bare value: only as a member's value. */
		if (p.tokens.empty() || p.tokens.back().kind != T_COLON) {
			p.fail("tokenization error", i);
			return false;
		}
		size_t start = i;
		while (i < n && strchr("\t\n\v\f\r ,}]", s[i]) == nullptr)
			i++;
		if (i >= n) {
			p.fail("tokenization error", start);
			return false;
		}
		p.tokens.push_back({ T_VALUE, start, i - start });
	}
	p.tokens.push_back({ T_END, n, 0 });
	return true;
}

struct json_node *
json_new(enum json_kind kind, struct json_node *parent)
{
	struct json_node *node = new json_node;
	node->kind = kind;
	node->parent = parent;
	return node;
}

bool
json_parse_scalar(json_parser &p, struct json_node *node, const token &t)
{
	const char *s = p.input + t.offset;
	std::string text(s, t.length);

	if (isdigit((u_char)text[0]) || (text[0] == '-' && text.size() > 1 &&
	    isdigit((u_char)text[1]))) {
		size_t digits = text[0] == '-' ? 1 : 0;
		if (text[digits] == '0' && text.size() > digits + 1) {
			p.failToken("invalid number");
			return false;
		}
		char *end;
		errno = 0;
		long long value = strtoll(text.c_str(), &end, 10);
		if (errno != 0 || *end != '\0') {
			p.failToken("invalid number");
			return false;
		}
		node->kind = JSON_NUMBER;
		node->number = value;
		return true;
	}
	if (text == "true" || text == "false") {
		node->kind = JSON_BOOLEAN;
		node->boolean = (text == "true");
		return true;
	}
	p.failToken("invalid boolean");
	return false;
}

struct json_node *json_parse_object(json_parser &p, struct json_node *parent);

bool
json_parse_array(json_parser &p, struct json_node *array)
{
	p.at++; /* the open bracket */
	if (p.peek().kind == T_CLOSE_BRACKET) {
		p.at++;
		return true;
	}
	for (;;) {
		if (p.peek().kind != T_OPEN_BRACE) {
			p.failToken("invalid array member");
			return false;
		}
		struct json_node *element = json_parse_object(p, array);
		if (element == nullptr)
			return false;
		element->index = array->elements.size();
		array->elements.push_back(element);
		if (p.peek().kind == T_CLOSE_BRACKET) {
			p.at++;
			return true;
		}
		if (p.peek().kind != T_COMMA) {
			p.failToken("invalid array");
			return false;
		}
		p.at++;
		if (p.peek().kind == T_CLOSE_BRACKET) {
			p.failToken("invalid array");
			return false;
		}
	}
}

/* An object from its open brace; the members are attached as they are read, so freeing the
 * object frees what was read of it. */
struct json_node *
json_parse_object(json_parser &p, struct json_node *parent)
{
	struct json_node *object, *member;

	if (p.depth == JSON_MAXIMUM_DEPTH) {
		p.failToken("parse depth exceeded");
		return nullptr;
	}
	p.depth++;
	object = json_new(JSON_OBJECT, parent);
	p.at++; /* the open brace */
	if (p.peek().kind == T_CLOSE_BRACE) {
		p.at++;
		p.depth--;
		return object;
	}
	for (;;) {
		if (p.peek().kind != T_QUOTE || p.tokens[p.at + 1].kind != T_VALUE ||
		    p.tokens[p.at + 2].kind != T_QUOTE) {
			p.failToken("invalid key");
			goto fail;
		}
		{
			const token &t = p.tokens[p.at + 1];
			std::string name(p.input + t.offset, t.length);
			if (object->members.count(name) != 0) {
				p.failToken("duplicate key");
				goto fail;
			}
			p.at += 3;
			if (p.peek().kind != T_COLON) {
				p.failToken("missing colon");
				goto fail;
			}
			p.at++;

			const token &v = p.peek();
			switch (v.kind) {
			case T_OPEN_BRACE:
				member = json_parse_object(p, object);
				if (member == nullptr)
					goto fail;
				break;
			case T_OPEN_BRACKET:
				member = json_new(JSON_ARRAY, object);
				member->name = name;
				member->named = true;
				object->members[name] = member;
				if (!json_parse_array(p, member))
					goto fail;
				break;
			case T_QUOTE:
				if (p.tokens[p.at + 1].kind != T_VALUE ||
				    p.tokens[p.at + 2].kind != T_QUOTE) {
					p.failToken("invalid string");
					goto fail;
				}
				member = json_new(JSON_STRING, object);
				member->string.assign(p.input + p.tokens[p.at + 1].offset,
				    p.tokens[p.at + 1].length);
				p.at += 3;
				break;
			case T_VALUE:
				member = json_new(JSON_NUMBER, object);
				if (!json_parse_scalar(p, member, v)) {
					delete member;
					goto fail;
				}
				p.at++;
				break;
			default:
				p.failToken("unexpected value when parsing object");
				goto fail;
			}
			member->name = name;
			member->named = true;
			object->members[name] = member;
		}

		if (p.peek().kind == T_CLOSE_BRACE) {
			p.at++;
			break;
		}
		if (p.peek().kind != T_COMMA) {
			p.failToken("invalid object");
			goto fail;
		}
		p.at++;
		if (p.peek().kind == T_CLOSE_BRACE) {
			p.failToken("invalid object");
			goto fail;
		}
	}
	p.depth--;
	return object;

fail:
	json_free(object);
	return nullptr;
}

void
json_write(const struct json_node *node, std::string &out)
{
	switch (node->kind) {
	case JSON_STRING:
		out += '"';
		out += node->string;
		out += '"';
		break;
	case JSON_NUMBER:
		out += std::to_string(node->number);
		break;
	case JSON_BOOLEAN:
		out += node->boolean ? "true" : "false";
		break;
	case JSON_OBJECT: {
		bool first = true;
		out += '{';
		for (const auto &member : node->members) {
			if (!first)
				out += ',';
			first = false;
			out += '"';
			out += member.first;
			out += "\":";
			json_write(member.second, out);
		}
		out += '}';
		break;
	}
	case JSON_ARRAY: {
		out += '[';
		for (size_t i = 0; i < node->elements.size(); i++) {
			if (i != 0)
				out += ',';
			json_write(node->elements[i], out);
		}
		out += ']';
		break;
	}
	}
}

} // namespace

struct json_node *
json_parse(const char *input, char **error)
{
	json_parser p;
	struct json_node *object = nullptr;

	if (error != nullptr)
		*error = nullptr;
	p.input = input;
	p.size = strlen(input);
	if (p.size == 0)
		p.fail("empty input", 0);
	else if (json_tokenize(p)) {
		if (p.peek().kind != T_OPEN_BRACE)
			p.failToken("expected object");
		else if ((object = json_parse_object(p, nullptr)) != nullptr &&
		    p.peek().kind != T_END) {
			p.failToken("unexpected trailing data");
			json_free(object);
			object = nullptr;
		}
	}
	if (object == nullptr && error != nullptr)
		*error = xstrdup(p.error.c_str());
	return object;
}

void
json_free(struct json_node *node)
{
	if (node == nullptr)
		return;
	for (auto &member : node->members)
		json_free(member.second);
	for (auto *element : node->elements)
		json_free(element);
	delete node;
}

char *
json_to_string(struct json_node *node)
{
	std::string out;

	if (node == nullptr)
		return nullptr;
	json_write(node, out);
	return xstrdup(out.c_str());
}

struct json_node *
json_find(struct json_node *node, const char *name)
{
	if (node == nullptr || node->kind != JSON_OBJECT)
		return nullptr;
	auto found = node->members.find(name);
	return found != node->members.end() ? found->second : nullptr;
}

struct json_node *
json_array_first(struct json_node *node)
{
	if (node == nullptr || node->kind != JSON_ARRAY || node->elements.empty())
		return nullptr;
	return node->elements[0];
}

struct json_node *
json_array_next(struct json_node *node)
{
	struct json_node *parent = node != nullptr ? node->parent : nullptr;

	if (parent == nullptr || parent->kind != JSON_ARRAY ||
	    node->index + 1 >= parent->elements.size())
		return nullptr;
	return parent->elements[node->index + 1];
}

enum json_kind
json_get_kind(struct json_node *node)
{
	return node->kind;
}

int
json_get_string(struct json_node *node, const char **value)
{
	if (node == nullptr || node->kind != JSON_STRING)
		return -1;
	*value = node->string.c_str();
	return 0;
}

int
json_get_number(struct json_node *node, int64_t *value)
{
	if (node == nullptr || node->kind != JSON_NUMBER)
		return -1;
	*value = node->number;
	return 0;
}

int
json_get_boolean(struct json_node *node, int *value)
{
	if (node == nullptr || node->kind != JSON_BOOLEAN)
		return -1;
	*value = node->boolean;
	return 0;
}

int
json_get_object(struct json_node *node, struct json_node **value)
{
	if (node == nullptr || node->kind != JSON_OBJECT)
		return -1;
	*value = node;
	return 0;
}

int
json_get_array(struct json_node *node, struct json_node **value)
{
	if (node == nullptr || node->kind != JSON_ARRAY)
		return -1;
	*value = node;
	return 0;
}

/* The member of that name, or -1 with the error for a missing or mistyped one. */
static struct json_node *
json_key(struct json_node *object, const char *key, enum json_kind kind, char **error)
{
	static const char *expected[] = { "a string", "a number", "a boolean", "an object",
		"an array" };
	struct json_node *node = json_find(object, key);

	if (node == nullptr) {
		if (error != nullptr)
			xasprintf(error, "key \"%s\" not found", key);
		return nullptr;
	}
	if (node->kind != kind) {
		if (error != nullptr)
			xasprintf(error, "key \"%s\" expected %s", key, expected[kind]);
		return nullptr;
	}
	return node;
}

int
json_get_key_string(struct json_node *object, const char *key, const char **value, char **error)
{
	struct json_node *node = json_key(object, key, JSON_STRING, error);
	return node != nullptr ? json_get_string(node, value) : -1;
}

int
json_get_key_number(struct json_node *object, const char *key, int64_t *value, char **error)
{
	struct json_node *node = json_key(object, key, JSON_NUMBER, error);
	return node != nullptr ? json_get_number(node, value) : -1;
}

int
json_get_key_boolean(struct json_node *object, const char *key, int *value, char **error)
{
	struct json_node *node = json_key(object, key, JSON_BOOLEAN, error);
	return node != nullptr ? json_get_boolean(node, value) : -1;
}

int
json_get_key_object(struct json_node *object, const char *key, struct json_node **value,
    char **error)
{
	struct json_node *node = json_key(object, key, JSON_OBJECT, error);
	return node != nullptr ? json_get_object(node, value) : -1;
}

int
json_get_key_array(struct json_node *object, const char *key, struct json_node **value,
    char **error)
{
	struct json_node *node = json_key(object, key, JSON_ARRAY, error);
	return node != nullptr ? json_get_array(node, value) : -1;
}
