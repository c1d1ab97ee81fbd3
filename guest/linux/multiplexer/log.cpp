// The debug log and the fatal-error routines: nothing here writes to a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <errno.h>
#include <unistd.h>

#include "guest/linux/multiplexer/vuzi.h"

static FILE *log_file;
int log_active;
static int log_level;
const char *log_directory;

static void
log_event_cb(int, const char *msg)
{
	log_debug("%s", msg);
}

void
log_add_level(void)
{
	log_level++;
}

int
log_get_level(void)
{
	return log_level;
}

/*
 * Logs hold what users typed and what programs printed: they are created readable by their
 * owner only, and a symbolic link planted at the path is never followed.
 */
FILE *
log_open_private(const char *path, int append)
{
	FILE *f;
	int fd, flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

	flags |= append ? O_APPEND : O_TRUNC;
	if ((fd = open(path, flags, 0600)) == -1)
		return NULL;
	if (fchmod(fd, 0600) != 0 || (f = fdopen(fd, append ? "a" : "w")) == NULL) {
		close(fd);
		return NULL;
	}
	return f;
}

void
log_open(const char *name)
{
	char *path;

	if (log_level == 0)
		return;
	log_close();

	if (log_directory != NULL)
		xasprintf(&path, "%s/vuzi-%s-%ld.log", log_directory, name, (long)getpid());
	else
		xasprintf(&path, "vuzi-%s-%ld.log", name, (long)getpid());
	log_file = log_open_private(path, 1);
	free(path);
	if (log_file == NULL)
		return;

	setvbuf(log_file, NULL, _IOLBF, 0);
	log_active = 1;
	event_set_log_callback(log_event_cb);
}

void
log_toggle(const char *name)
{
	if (log_level > 0) {
		log_debug("log closed");
		log_level = 0;
		log_close();
	} else {
		log_level = 1;
		log_open(name);
		log_debug("log opened");
	}
}

void
log_close(void)
{
	if (log_file != NULL)
		fclose(log_file);
	log_file = NULL;
	log_active = 0;

	event_set_log_callback(NULL);
}

static void
log_vwrite(const char *msg, va_list ap, const char *prefix)
{
	char *s, *out;
	struct timeval tv;

	if (log_file == NULL)
		return;

	if (vasprintf(&s, msg, ap) == -1)
		return;
	if (vuzi_stravis(&out, s, VIS_OCTAL | VIS_CSTYLE | VIS_TAB | VIS_NL) == -1) {
		free(s);
		return;
	}
	free(s);

	gettimeofday(&tv, NULL);
	if (fprintf(log_file, "%lld.%06d %s%s\n", (long long)tv.tv_sec, (int)tv.tv_usec, prefix,
	        out) != -1)
		fflush(log_file);
	free(out);
}

void
log_debug_write(const char *msg, ...)
{
	va_list ap;

	if (log_file == NULL)
		return;

	va_start(ap, msg);
	log_vwrite(msg, ap, "");
	va_end(ap);
}

void
fatal(const char *msg, ...)
{
	char tmp[256];
	va_list ap;

	if (snprintf(tmp, sizeof tmp, "fatal: %s: ", strerror(errno)) < 0)
		exit(1);

	va_start(ap, msg);
	log_vwrite(msg, ap, tmp);
	va_end(ap);

	exit(1);
}

void
fatalx(const char *msg, ...)
{
	va_list ap;

	va_start(ap, msg);
	log_vwrite(msg, ap, "fatal: ");
	va_end(ap);

	exit(1);
}
