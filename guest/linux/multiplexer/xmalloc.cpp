// Allocation wrappers: a failed or impossible request ends the process through the fatal log.
#include <errno.h>

#include "guest/linux/multiplexer/vuzi.h"

void *
xmalloc(size_t size)
{
	void *ptr;

	if (size == 0)
		fatalx("xmalloc: zero size");
	ptr = malloc(size);
	if (ptr == NULL)
		fatal("xmalloc: allocating %zu bytes", size);
	return ptr;
}

void *
xcalloc(size_t nmemb, size_t size)
{
	void *ptr;

	if (size == 0 || nmemb == 0)
		fatalx("xcalloc: zero size");
	if (SIZE_MAX / nmemb < size)
		fatalx("xcalloc: nmemb * size > SIZE_MAX");
	ptr = calloc(nmemb, size);
	if (ptr == NULL)
		fatal("xcalloc: allocating %zu bytes", nmemb * size);
	return ptr;
}

void *
xrealloc(void *ptr, size_t size)
{
	return xreallocarray(ptr, 1, size);
}

void *
xreallocarray(void *ptr, size_t nmemb, size_t size)
{
	void *new_ptr;

	if (nmemb == 0 || size == 0)
		fatalx("xreallocarray: zero size");
	if (SIZE_MAX / nmemb < size) {
		errno = ENOMEM;
		fatal("xreallocarray: allocating %zu bytes", nmemb * size);
	}
	new_ptr = realloc(ptr, nmemb * size);
	if (new_ptr == NULL)
		fatal("xreallocarray: allocating %zu bytes", nmemb * size);
	return new_ptr;
}

void *
xrecallocarray(void *ptr, size_t oldnmemb, size_t nmemb, size_t size)
{
	void *new_ptr;
	size_t oldsize, newsize;

	if (nmemb == 0 || size == 0)
		fatalx("xrecallocarray: zero size");
	if (SIZE_MAX / nmemb < size) {
		errno = ENOMEM;
		fatal("xrecallocarray: allocating %zu bytes", nmemb * size);
	}
	newsize = nmemb * size;
	oldsize = (ptr == NULL) ? 0 : oldnmemb * size;
	new_ptr = realloc(ptr, newsize);
	if (new_ptr == NULL)
		fatal("xrecallocarray: allocating %zu bytes", newsize);
	if (newsize > oldsize)
		memset((char *)new_ptr + oldsize, 0, newsize - oldsize);
	return new_ptr;
}

char *
xstrdup(const char *str)
{
	char *cp;

	if ((cp = strdup(str)) == NULL)
		fatal("xstrdup");
	return cp;
}

char *
xstrndup(const char *str, size_t maxlen)
{
	char *cp;

	if ((cp = strndup(str, maxlen)) == NULL)
		fatal("xstrndup");
	return cp;
}

char *
xmemdup_string(const void *data, size_t n)
{
	char *cp;

	if (n + 1 == 0)
		fatalx("xmalloc: zero size");
	cp = (char *)malloc(n + 1);
	if (cp == NULL)
		fatal("xmalloc: allocating %zu bytes", n + 1);
	if (n != 0)
		memcpy(cp, data, n); /* an empty buffer may give no pointer at all */
	cp[n] = '\0';
	return cp;
}

int
xasprintf(char **ret, const char *fmt, ...)
{
	va_list ap;
	int i;

	va_start(ap, fmt);
	i = xvasprintf(ret, fmt, ap);
	va_end(ap);
	return i;
}

int
xvasprintf(char **ret, const char *fmt, va_list ap)
{
	int i;

	i = vasprintf(ret, fmt, ap);
	if (i == -1)
		fatal("xvasprintf");
	return i;
}

int
xsnprintf(char *str, size_t len, const char *fmt, ...)
{
	va_list ap;
	int i;

	va_start(ap, fmt);
	i = xvsnprintf(str, len, fmt, ap);
	va_end(ap);
	return i;
}

int
xvsnprintf(char *str, size_t len, const char *fmt, va_list ap)
{
	int i;

	if (len > INT_MAX)
		fatalx("xsnprintf: len > INT_MAX");
	i = vsnprintf(str, len, fmt, ap);
	if (i < 0 || i >= (int)len)
		fatalx("xsnprintf: overflow");
	return i;
}
