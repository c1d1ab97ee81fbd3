// Small stand-ins for parts of the program that later stages build: format expansion and the
// client's main routine. Each does the least its callers rely on.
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

/* The client: connects to the server's socket; starting and talking to one comes later. */
int
client_main(struct event_base *, int, char **, uint64_t, int)
{
	struct sockaddr_un sa;
	int fd;

	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	if (strlcpy(sa.sun_path, socket_path, sizeof sa.sun_path) >= sizeof sa.sun_path) {
		fprintf(stderr, "socket path too long: %s\n", socket_path);
		return 1;
	}
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&sa, sizeof sa) == -1) {
		if (fd != -1)
			close(fd);
		fprintf(stderr, "no server running on %s\n", socket_path);
		return 1;
	}
	close(fd);
	fprintf(stderr, "server on %s cannot be reached by this client yet\n", socket_path);
	return 1;
}
