/* A library that exports only the device library's log, which prints each line to
 * standard output so that a test can read what the service hands to it. */
#include <stdarg.h>
#include <stdio.h>

int WriteLog(char *path, const char *format, ...)
{
    va_list args;
    (void)path;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
    return 1;
}
