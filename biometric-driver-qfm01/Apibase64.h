#ifndef APIBASE64_H
#define APIBASE64_H

// The service's own copy of the device library's Base64 codec (standard alphabet,
// "=" filling, one line), so the finger store never depends on the loaded library.

// Writes 4 * ceil(binlength / 3) characters and a NUL; returns the characters written.
int base64_encode(const unsigned char *bindata, int binlength, char *base64);

// Lenient: a character outside the alphabet decodes like "/". Stops at the first group
// that starts with the NUL, or after a group whose third or fourth character is "=";
// a group cut short by the NUL ends as if filled with "=". Returns the bytes written.
int base64_decode(const char *base64, unsigned char *bindata);

#endif
