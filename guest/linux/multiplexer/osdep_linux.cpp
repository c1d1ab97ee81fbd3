// Linux helpers: a terminal's foreground process name and directory, and the event base.
#include <sys/ioctl.h>

#include <termios.h>
#include <unistd.h>

#include "guest/linux/multiplexer/vuzi.h"

char *
osdep_get_name(int fd, char *)
{
	FILE *f;
	char *path, *buf;
	size_t len;
	int ch;
	pid_t pgrp;

	if ((pgrp = tcgetpgrp(fd)) == -1)
		return NULL;

	xasprintf(&path, "/proc/%lld/cmdline", (long long)pgrp);
	if ((f = fopen(path, "r")) == NULL) {
		free(path);
		return NULL;
	}
	free(path);

	len = 0;
	buf = NULL;
	while ((ch = fgetc(f)) != EOF) {
		if (ch == '\0')
			break;
		buf = (char *)xrealloc(buf, len + 2);
		buf[len++] = (char)ch;
	}
	if (buf != NULL)
		buf[len] = '\0';

	fclose(f);
	return buf;
}

char *
osdep_get_cwd(int fd)
{
	static char target[4096 + 1];
	char *path;
	pid_t pgrp, sid;
	ssize_t n;

	if ((pgrp = tcgetpgrp(fd)) == -1)
		return NULL;

	xasprintf(&path, "/proc/%lld/cwd", (long long)pgrp);
	n = readlink(path, target, (sizeof target) - 1);
	free(path);

	if (n == -1 && ioctl(fd, TIOCGSID, &sid) != -1) {
		xasprintf(&path, "/proc/%lld/cwd", (long long)sid);
		n = readlink(path, target, (sizeof target) - 1);
		free(path);
	}

	if (n > 0) {
		target[n] = '\0';
		return target;
	}
	return NULL;
}

struct event_base *
osdep_event_init(void)
{
	struct event_base *base;

	/* On Linux, epoll doesn't work on /dev/null (yes, really). */
	setenv("EVENT_NOEPOLL", "1", 1);

	base = event_init();
	unsetenv("EVENT_NOEPOLL");
	return base;
}
