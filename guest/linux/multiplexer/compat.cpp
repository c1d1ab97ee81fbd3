// Base64 (RFC 4648, standard alphabet with padding): the C library keeps its own copy private.
#include <ctype.h>
#include <grp.h>
#include <pwd.h>

#include "guest/linux/multiplexer/vuzi.h"

static const char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int
b64_ntop(const u_char *src, size_t srclength, char *target, size_t targsize)
{
	size_t datalength = 0, i;
	u_char in[3];

	while (srclength > 0) {
		size_t n = srclength > 3 ? 3 : srclength;
		in[0] = in[1] = in[2] = 0;
		for (i = 0; i < n; i++)
			in[i] = *src++;
		srclength -= n;
		if (datalength + 4 > targsize)
			return -1;
		target[datalength++] = b64_alphabet[in[0] >> 2];
		target[datalength++] = b64_alphabet[((in[0] & 0x03) << 4) + (in[1] >> 4)];
		target[datalength++] = n > 1 ? b64_alphabet[((in[1] & 0x0f) << 2) + (in[2] >> 6)] : '=';
		target[datalength++] = n > 2 ? b64_alphabet[in[2] & 0x3f] : '=';
	}
	if (datalength >= targsize)
		return -1;
	target[datalength] = '\0';
	return (int)datalength;
}

static int
b64_value(int ch)
{
	const char *pos;

	if (ch == '\0')
		return -1;
	pos = strchr(b64_alphabet, ch);
	if (pos == NULL)
		return -1;
	return (int)(pos - b64_alphabet);
}

int
b64_pton(const char *src, u_char *target, size_t targsize)
{
	size_t tarindex = 0;
	int state = 0, ch, v;

	while ((ch = (u_char)*src++) != '\0') {
		if (isspace(ch))
			continue;
		if (ch == '=')
			break;
		if ((v = b64_value(ch)) == -1)
			return -1;
		switch (state) {
		case 0:
			if (tarindex >= targsize)
				return -1;
			target[tarindex] = (u_char)(v << 2);
			state = 1;
			break;
		case 1:
			if (tarindex + 1 > targsize)
				return -1;
			target[tarindex] |= v >> 4;
			if (tarindex + 1 < targsize)
				target[tarindex + 1] = (u_char)((v & 0x0f) << 4);
			tarindex++;
			state = 2;
			break;
		case 2:
			if (tarindex + 1 > targsize)
				return -1;
			target[tarindex] |= v >> 2;
			if (tarindex + 1 < targsize)
				target[tarindex + 1] = (u_char)((v & 0x03) << 6);
			tarindex++;
			state = 3;
			break;
		case 3:
			if (tarindex + 1 > targsize)
				return -1;
			target[tarindex] |= v;
			tarindex++;
			state = 0;
			break;
		}
	}

	if (ch == '=') {
		/* Padding: one "=" after two or three characters, two after two. */
		switch (state) {
		case 0:
		case 1:
			return -1;
		case 2:
			while ((ch = (u_char)*src++) != '\0' && isspace(ch))
				;
			if (ch != '=')
				return -1;
			/* FALLTHROUGH */
		case 3:
			while ((ch = (u_char)*src++) != '\0')
				if (!isspace(ch))
					return -1;
			break;
		}
	} else if (state != 0)
		return -1;
	return (int)tarindex;
}

/*
 * User and group lookups. A static program's name-service modules need not match the guest's C
 * library, so /etc/passwd and /etc/group are read first and the library is only asked about
 * names the files lack (users from a directory service).
 */
const char *vuzi_passwd_file = "/etc/passwd";
const char *vuzi_group_file = "/etc/group";

const struct vuzi_passwd *
vuzi_passwd_from_file(const char *name, uid_t uid)
{
	static struct vuzi_passwd pw;
	static char line[4096];
	char *fields[7], *cp;
	const char *errstr;
	FILE *f;
	int n;

	if ((f = fopen(vuzi_passwd_file, "r")) == NULL)
		return NULL;
	while (fgets(line, sizeof line, f) != NULL) {
		line[strcspn(line, "\n")] = '\0';
		cp = line;
		for (n = 0; n < 7; n++) {
			fields[n] = strsep(&cp, ":");
			if (fields[n] == NULL)
				break;
		}
		if (n != 7)
			continue;
		pw.uid = (uid_t)strtonum(fields[2], 0, UINT_MAX, &errstr);
		if (errstr != NULL)
			continue;
		if ((name != NULL && strcmp(fields[0], name) == 0) || (name == NULL && pw.uid == uid)) {
			pw.name = fields[0];
			pw.dir = fields[5];
			pw.shell = fields[6];
			fclose(f);
			return &pw;
		}
	}
	fclose(f);
	return NULL;
}

static const struct vuzi_passwd *
vuzi_passwd_from(struct passwd *p)
{
	static struct vuzi_passwd pw;
	static char *name, *dir, *shell;

	free(name);
	free(dir);
	free(shell);
	name = xstrdup(p->pw_name != NULL ? p->pw_name : "");
	dir = xstrdup(p->pw_dir != NULL ? p->pw_dir : "");
	shell = xstrdup(p->pw_shell != NULL ? p->pw_shell : "");
	pw.name = name;
	pw.dir = dir;
	pw.shell = shell;
	pw.uid = p->pw_uid;
	return &pw;
}

const struct vuzi_passwd *
vuzi_getpwnam(const char *name)
{
	const struct vuzi_passwd *pw;
	struct passwd *p;

	if ((pw = vuzi_passwd_from_file(name, 0)) != NULL)
		return pw;
	if ((p = getpwnam(name)) != NULL)
		return vuzi_passwd_from(p);
	return NULL;
}

const struct vuzi_passwd *
vuzi_getpwuid(uid_t uid)
{
	const struct vuzi_passwd *pw;
	struct passwd *p;

	if ((pw = vuzi_passwd_from_file(NULL, uid)) != NULL)
		return pw;
	if ((p = getpwuid(uid)) != NULL)
		return vuzi_passwd_from(p);
	return NULL;
}

int
vuzi_getgrnam(const char *name, gid_t *gid)
{
	struct group *g;
	char line[4096], *cp, *fields[3];
	const char *errstr;
	FILE *f;
	int n, found = -1;

	if ((f = fopen(vuzi_group_file, "r")) != NULL) {
		while (found == -1 && fgets(line, sizeof line, f) != NULL) {
			line[strcspn(line, "\n")] = '\0';
			cp = line;
			for (n = 0; n < 3; n++) {
				if ((fields[n] = strsep(&cp, ":")) == NULL)
					break;
			}
			if (n != 3 || strcmp(fields[0], name) != 0)
				continue;
			*gid = (gid_t)strtonum(fields[2], 0, UINT_MAX, &errstr);
			if (errstr == NULL)
				found = 0;
		}
		fclose(f);
	}
	if (found == 0)
		return 0;
	if ((g = getgrnam(name)) != NULL) {
		*gid = g->gr_gid;
		return 0;
	}
	return -1;
}
