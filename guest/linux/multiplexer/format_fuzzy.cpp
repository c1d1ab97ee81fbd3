// Fuzzy matching of a search pattern against format text as it will be drawn: terms separated
// by spaces must all match, alternatives separated by "|" compete on score, and the matched
// characters are reported as the screen columns they are drawn in.
#include <string.h>

#include <string>
#include <vector>

#include "guest/linux/multiplexer/format.h"

namespace {

struct fuzzy_cell {
	int section; /* 1 left, 2 centre, 3 right, 4 absolute centre */
	struct utf8_record ud;
	u_int width;
	u_int x;
};

struct fuzzy_term {
	bool negate = false, prefix = false, exact = false, suffix = false;
	std::vector<struct utf8_record> chars;
};

/* Decodes one character; an invalid or cut sequence gives its first byte alone. */
size_t
fuzzy_decode(const char *s, struct utf8_record *ud)
{
	enum utf8_state more;
	size_t i;

	if ((more = utf8_open(ud, (u_char)*s)) == UTF8_MORE) {
		for (i = 1; s[i] != '\0'; i++) {
			more = utf8_append(ud, (u_char)s[i]);
			if (more != UTF8_MORE)
				break;
		}
		if (more == UTF8_DONE)
			return i + 1;
	}
	utf8_set_byte(ud, (u_char)*s);
	return 1;
}

void
fuzzy_cells(const char *text, std::vector<fuzzy_cell> &cells, u_int widths[5])
{
	int section = 1;
	const char *s = text, *end;
	struct style sy;
	struct utf8_record ud;
	size_t n, used;

	memset(widths, 0, 5 * sizeof *widths);
	while (*s != '\0') {
		if (*s == '#') {
			for (n = 0; s[n] == '#'; n++)
				;
			auto add_hash = [&](size_t count) {
				for (size_t i = 0; i < count; i++) {
					fuzzy_cell c = { section, {}, 1, widths[section] };
					utf8_set_byte(&c.ud, '#');
					cells.push_back(c);
					widths[section]++;
				}
			};
			if (s[n] != '[') {
				add_hash(n / 2 + (n % 2));
				s += n;
				continue;
			}
			add_hash(n / 2);
			if (n % 2 == 0) {
				fuzzy_cell c = { section, {}, 1, widths[section] };
				utf8_set_byte(&c.ud, '[');
				cells.push_back(c);
				widths[section]++;
				s += n + 1;
				continue;
			}
			end = format_skip(s + n + 1, "]");
			if (end == NULL)
				break;
			std::string style(s + n + 1, (size_t)(end - (s + n + 1)));
			style_set(&sy, &grid_default_cell);
			if (style_parse(&sy, &grid_default_cell, style.c_str()) == 0) {
				switch (sy.align) {
				case STYLE_ALIGN_CENTRE:
					section = 2;
					break;
				case STYLE_ALIGN_RIGHT:
					section = 3;
					break;
				case STYLE_ALIGN_ABSOLUTE_CENTRE:
					section = 4;
					break;
				default:
					section = 1;
					break;
				}
			}
			s = end + 1;
			continue;
		}
		used = fuzzy_decode(s, &ud);
		s += used;
		if (ud.size == 1 && (ud.data[0] < 32 || ud.data[0] > 126))
			continue;
		fuzzy_cell c = { section, ud, ud.width, widths[section] };
		cells.push_back(c);
		widths[section] += ud.width;
	}
}

bool
fuzzy_same(const struct utf8_record *p, const struct utf8_record *c, bool exact_case)
{
	if (exact_case || p->size != 1) {
		return p->size == c->size && memcmp(p->data, c->data, p->size) == 0;
	}
	if (c->size != 1)
		return false;
	u_char a = p->data[0], b = c->data[0];
	if (a < 0x80 && b < 0x80)
		return tolower(a) == tolower(b);
	return a == b;
}

bool
fuzzy_separator(const std::vector<fuzzy_cell> &cells, size_t at)
{
	if (cells[at].ud.size != 1)
		return false;
	return strchr(" -_/.:", cells[at].ud.data[0]) != NULL && cells[at].ud.data[0] != '\0';
}

bool
fuzzy_parse_term(const std::string &word, fuzzy_term &term)
{
	size_t start = 0, end = word.size();
	struct utf8_record ud;

	if (start < end && word[start] == '!') {
		term.negate = true;
		start++;
	}
	if (start < end && word[start] == '^') {
		term.prefix = true;
		start++;
	} else if (start < end && word[start] == '\'') {
		term.exact = true;
		start++;
	}
	if (end > start && word[end - 1] == '$') {
		term.suffix = true;
		end--;
	}
	if (start == end)
		return false;
	std::string chars = word.substr(start, end - start);
	for (size_t i = 0; i < chars.size();) {
		i += fuzzy_decode(chars.c_str() + i, &ud);
		term.chars.push_back(ud);
	}
	return true;
}

/* Matches one term; marks the cells it used and adds its score. False fails the alternative. */
bool
fuzzy_term_match(const fuzzy_term &term, const std::vector<fuzzy_cell> &cells, bool exact_case,
    std::vector<bool> &marked, int &score)
{
	size_t t = term.chars.size(), n = cells.size();

	if (t > n)
		return term.negate;

	if (term.negate || term.prefix || term.exact || term.suffix) {
		std::vector<size_t> starts;
		if (term.prefix && term.suffix) {
			if (n == t)
				starts.push_back(0);
		} else if (term.prefix)
			starts.push_back(0);
		else if (term.suffix)
			starts.push_back(n - t);
		else {
			for (size_t k = 0; k + t <= n; k++)
				starts.push_back(k);
		}
		bool found = false;
		int best = 0;
		size_t best_k = 0;
		for (size_t k : starts) {
			size_t i;
			for (i = 0; i < t; i++) {
				if (!fuzzy_same(&term.chars[i], &cells[k + i].ud, exact_case))
					break;
			}
			if (i != t)
				continue;
			int s = term.prefix ? 1200 : 1000;
			if (term.suffix)
				s += 100;
			s += 6 * (int)t;
			if (k == 0)
				s += 12;
			else if (fuzzy_separator(cells, k - 1))
				s += 8;
			s -= (int)(k < 10 ? k : 10);
			if (!term.prefix && !term.suffix)
				s += (int)k + (int)t - (int)n;
			if (!found || s > best) {
				found = true;
				best = s;
				best_k = k;
			}
		}
		if (term.negate)
			return !found;
		if (!found)
			return false;
		for (size_t i = 0; i < t; i++)
			marked[best_k + i] = true;
		score += best;
		return true;
	}

	/* Forward: each character at the next cell that matches. */
	std::vector<size_t> pos(t);
	size_t at = 0;
	for (size_t i = 0; i < t; i++) {
		while (at < n && !fuzzy_same(&term.chars[i], &cells[at].ud, exact_case))
			at++;
		if (at == n)
			return false;
		pos[i] = at++;
	}
	/* Backward from the last character, for the tightest run that ends there. */
	size_t from = pos[t - 1];
	for (size_t i = t; i-- > 0;) {
		size_t j = from;
		while (!fuzzy_same(&term.chars[i], &cells[j].ud, exact_case))
			j--;
		pos[i] = j;
		if (j > 0)
			from = j - 1;
	}
	int bonus;
	if (pos[0] == 0)
		bonus = 12;
	else
		bonus = (fuzzy_separator(cells, pos[0] - 1) ? 8 : 0) -
		    (int)(pos[0] < 10 ? pos[0] : 10);
	for (size_t i = 1; i < t; i++) {
		if (pos[i] == pos[i - 1] + 1)
			bonus += 6;
		else if (fuzzy_separator(cells, pos[i] - 1))
			bonus += 8;
	}
	score += (int)t + bonus - (int)(pos[t - 1] - pos[0] + 1);
	for (size_t i = 0; i < t; i++)
		marked[pos[i]] = true;
	return true;
}

} // namespace

u_char *
format_fuzzy_match(const char *pattern, const char *text, u_int width, int *score)
{
	std::vector<fuzzy_cell> cells;
	u_int widths[5], size = (width + 7) / 8;
	std::vector<bool> best_marked;
	int best_score = 0;
	bool matched = false, exact_case;
	u_char *bits;

	if (score != NULL)
		*score = 0;
	if (width == 0)
		return NULL;
	while (*pattern == ' ' || *pattern == '|')
		pattern++;
	if (*pattern == '\0')
		return (u_char *)xcalloc(size, 1);

	exact_case = false;
	for (const char *cp = pattern; *cp != '\0'; cp++) {
		if (*cp >= 'A' && *cp <= 'Z')
			exact_case = true;
	}
	fuzzy_cells(text, cells, widths);

	std::string all(pattern);
	size_t start = 0;
	while (start <= all.size()) {
		size_t bar = all.find('|', start);
		std::string alternative =
		    all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
		start = bar == std::string::npos ? all.size() + 1 : bar + 1;
		if (alternative.find_first_not_of(' ') == std::string::npos)
			continue;

		std::vector<bool> marked(cells.size(), false);
		int alt_score = 0;
		bool ok = true;
		size_t at = 0;
		while (ok && at < alternative.size()) {
			size_t space = alternative.find(' ', at);
			std::string word = alternative.substr(at,
			    space == std::string::npos ? std::string::npos : space - at);
			at = space == std::string::npos ? alternative.size() : space + 1;
			if (word.empty())
				continue;
			fuzzy_term term;
			if (!fuzzy_parse_term(word, term)) {
				ok = false;
				break;
			}
			ok = fuzzy_term_match(term, cells, exact_case, marked, alt_score);
		}
		if (!ok)
			continue;
		if (!matched || alt_score > best_score) {
			matched = true;
			best_score = alt_score;
			best_marked = marked;
		}
	}
	if (!matched)
		return NULL;

	/* Lay the sections out as the drawn line would be, trimming centre, right, then left. */
	u_int L = widths[1], C = widths[2], R = widths[3], A = widths[4], C0 = C, R0 = R;
	while (width < L + C + R) {
		if (C > 0)
			C--;
		else if (R > 0)
			R--;
		else
			L--;
	}
	u_int shownA = A < width ? A : width;
	bits = (u_char *)xcalloc(size, 1);
	for (size_t i = 0; i < cells.size(); i++) {
		const fuzzy_cell &c = cells[i];
		long column;
		if (!best_marked[i] || c.width == 0)
			continue;
		switch (c.section) {
		case 1:
			if (c.x >= L)
				continue;
			column = c.x;
			break;
		case 2: {
			u_int first = C0 / 2 - C / 2;
			if (c.x < first || c.x >= first + C)
				continue;
			column = (long)(L + (width - R - L) / 2 - C / 2) + (c.x - first);
			break;
		}
		case 3:
			if (c.x < R0 - R || c.x >= R0)
				continue;
			column = (long)(width - R) + (c.x - (R0 - R));
			break;
		default:
			if (c.x >= shownA)
				continue;
			column = (long)((width - shownA) / 2) + c.x;
			break;
		}
		for (u_int k = 0; k < c.width; k++) {
			if (column + k >= 0 && column + k < width)
				bits[(column + k) / 8] |= (u_char)(1 << ((column + k) % 8));
		}
	}
	if (score != NULL)
		*score = best_score < 0 ? 0 : best_score;
	return bits;
}

char *
format_fuzzy_positions(const char *pattern, const char *text, int list)
{
	std::vector<fuzzy_cell> cells;
	u_int widths[5], width;
	u_char *bits;
	std::string out;

	/* The drawn width: styles take no room, "##" is one cell. */
	fuzzy_cells(text, cells, widths);
	width = widths[1] + widths[2] + widths[3] + widths[4];

	if (width == 0)
		width = 1;
	bits = format_fuzzy_match(pattern, text, width, NULL);
	if (bits == NULL)
		return xstrdup(list ? "" : "0");
	if (!list) {
		free(bits);
		return xstrdup("1");
	}
	for (u_int i = 0; i < width; i++) {
		if (bits[i / 8] & (1 << (i % 8))) {
			if (!out.empty())
				out += ',';
			out += std::to_string(i);
		}
	}
	free(bits);
	return xstrdup(out.c_str());
}
