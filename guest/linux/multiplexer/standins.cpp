// Small stand-ins for parts of the program that later stages build: format expansion. Each
// does the least its callers rely on.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/vuzi_main.h"

/* Without format trees, a text expands to itself. */
char *
format_expand(struct format_tree *, const char *fmt)
{
	return xstrdup(fmt != NULL ? fmt : "");
}

int
format_true(const char *s)
{
	if (s != NULL && *s != '\0' && (s[0] != '0' || s[1] != '\0'))
		return 1;
	return 0;
}

