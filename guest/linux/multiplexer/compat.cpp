// Base64 (RFC 4648, standard alphabet with padding): the C library keeps its own copy private.
#include <ctype.h>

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
