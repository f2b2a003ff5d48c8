#ifndef SEAL_H
#define SEAL_H

#include <QString>

// Sealing of templates in the finger store: a digest is appended, the block enciphered
// with a key derived from the user id and written as Base64 text. The definitions live
// with the device worker, which seals what it enrols.

// Seals the fplen-byte template for user v_fpid into NUL-terminated Base64 text;
// base64 must hold 4 * ceil((fplen + 16) / 3) + 1 characters.
void ens(QString v_fpid, const unsigned char *fpdata, int fplen, char *base64);
// Opens sealed text for user v_fpid. On success copies the template (decoded length
// minus 16, at most 1024 bytes) to fpdata + fpno * length and returns 1; on a digest
// mismatch, or text that is no sealed template, returns 0 and leaves fpdata untouched.
int dec(QString v_fpid, const char *base64, int fpno, unsigned char *fpdata);

#endif
