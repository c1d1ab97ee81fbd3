// Regular-expression substitution: every match of a POSIX pattern replaced by a text that may
// name the matched groups as \0 to \9.
#include <regex.h>
#include <string.h>

#include <string>

#include "guest/linux/multiplexer/format.h"

static void
regsub_expand(std::string &out, const char *with, const char *text, const regmatch_t *m, u_int n)
{
	const char *cp;
	u_int i;

	for (cp = with; *cp != '\0'; cp++) {
		if (*cp == '\\') {
			cp++;
			if (*cp == '\0') {
				/* A backslash that ends the replacement stays as it is. */
				out += '\\';
				break;
			}
			if (*cp >= '0' && *cp <= '9') {
				i = (u_int)(*cp - '0');
				if (i < n && m[i].rm_so >= 0 && m[i].rm_so != m[i].rm_eo) {
					out.append(text + m[i].rm_so, (size_t)(m[i].rm_eo - m[i].rm_so));
					continue;
				}
			}
		}
		out += *cp;
	}
}

char *
regsub(const char *pattern, const char *with, const char *text, int flags)
{
	regex_t r;
	regmatch_t m[10];
	ssize_t start, end, last, len = (ssize_t)strlen(text);
	int empty = 0;
	std::string out;

	if (*text == '\0')
		return xstrdup("");
	if (*pattern == '\0')
		return xstrdup(text);
	if (regcomp(&r, pattern, flags) != 0)
		return NULL;

	start = 0;
	last = 0;
	end = len;
	while (start <= end) {
		if (regexec(&r, text + start, nitems(m), m, 0) != 0) {
			out.append(text + start, (size_t)(end - start));
			break;
		}
		for (u_int i = 0; i < nitems(m); i++) {
			if (m[i].rm_so >= 0) {
				m[i].rm_so += start;
				m[i].rm_eo += start;
			}
		}

		out.append(text + last, (size_t)(m[0].rm_so - last));

		/* An anchored pattern is replaced once. */
		if (*pattern == '^') {
			regsub_expand(out, with, text, m, nitems(m));
			out.append(text + m[0].rm_eo, (size_t)(end - m[0].rm_eo));
			break;
		}

		if (empty || m[0].rm_so != last || m[0].rm_so != m[0].rm_eo) {
			regsub_expand(out, with, text, m, nitems(m));
			last = m[0].rm_eo;
			start = m[0].rm_eo;
			empty = 0;
		} else {
			/* An empty match where the last one ended: step over one byte. */
			start = m[0].rm_eo + 1;
			empty = 1;
		}
	}

	regfree(&r);
	return xstrdup(out.c_str());
}
