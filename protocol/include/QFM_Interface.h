/*
 * libQFM_Interface: the host side of the QFM01 USB fingerprint module.
 *
 * Every device function takes the module's handle (the descriptor that CmdOpenUsb
 * stored in the caller's table) and the 16-bit module address (0 on every module
 * we ship), and returns an int:
 *
 *   1 (QFM_OK)          success; also the module's own "success" status word
 *   other values >= 0   the module's 16-bit status word, passed through unchanged
 *                       (0..65535; for example 4 from CmdEnroll: press again)
 *   negative            a failure on the host side, one of the codes below
 *
 * The library is not safe for concurrent use: it keeps one packet buffer for the
 * whole process, so at most one device function may run at any time. WriteLog and
 * the text codecs may run on any thread.
 *
 * Sizes the callers must provide: templates 1024 bytes, template names 16 bytes,
 * the system record 32 bytes, the finger list 3000 bytes, the image buffer the
 * length reported by CmdGetImage, the name list the length requested.
 */
#ifndef QFM_INTERFACE_H
#define QFM_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Each has exactly one meaning. */
#define QFM_OK                1    /* success */
#define QFM_SLOT_EMPTY        0    /* CmdCloseUsb: that table slot held no handle */
#define QFM_LOG_UNWRITABLE    0    /* WriteLog: the log file could not be opened */
#define QFM_BAD_SYSINFO       3    /* CmdSetSysinfo: the record failed validation; nothing was sent */
#define QFM_ERR_NO_DEVICE   (-1)   /* no module found, or no successful CmdOpenUsb yet; nothing was sent */
#define QFM_ERR_FRAME       (-5)   /* response head, command echo, length or checksum wrong, or a length
                                      in the response does not fit what was received or the caller's buffer */
#define QFM_ERR_ADDRESS     (-6)   /* response carries another module address */
#define QFM_ERR_SEND        (-7)   /* the request did not reach the module (USB write transaction failed) */
#define QFM_ERR_RECEIVE     (-8)   /* the 64-byte response did not arrive (USB read transaction failed) */
#define QFM_ERR_ARGUMENT    (-9)   /* a null buffer, or a size that cannot fit one packet
                                      (the 16-bit length field); nothing was sent */
#define QFM_ERR_LONG_CBW   (-311)  /* long read: the command wrapper could not be written */
#define QFM_ERR_LONG_DATA  (-312)  /* long read: the data did not arrive in full */
#define QFM_ERR_LONG_CSW   (-313)  /* long read: the status wrapper was missing or wrong */

/* Largest sizes a single packet can carry (length field 16 bits, 10 bytes of framing). */
#define QFM_MAX_IAP_BLOCK     65523  /* CmdIapDowndata data bytes */
#define QFM_MAX_TEMPLATE_DOWN 65505  /* CmdDownFp template bytes */
#define QFM_MAX_MATCH_COUNT   63     /* CmdMatchFp templates of 1024 bytes */

#define QFM_TEMPLATE_SIZE     1024
#define QFM_NAME_SIZE         16
#define QFM_SYSINFO_SIZE      32
#define QFM_FINGER_LIST_SIZE  3000
#define QFM_MAX_MODULES       10

/*
 * Every device command may return QFM_ERR_NO_DEVICE, QFM_ERR_SEND, QFM_ERR_RECEIVE,
 * QFM_ERR_FRAME, QFM_ERR_ADDRESS or QFM_ERR_ARGUMENT besides its status word; commands
 * with a long read (QFM_ERR_LONG_CBW, QFM_ERR_LONG_DATA, QFM_ERR_LONG_CSW) say so below. A failed command leaves its outputs untouched
 * unless its note says otherwise. After a complete exchange the outputs are written
 * whatever the status word says, provided the response carries them: a refusal (status
 * other than 1) may come as the status word alone and then leaves the outputs untouched,
 * while a success without its results is -5. Every negative result is logged.
 */

/* USB link. CmdOpenUsb finds the modules (vendor 22BC, product 2009), detaches the
 * kernel driver, resets them and fills handles[0..count-1], at most QFM_MAX_MODULES
 * of them; it returns 1, or -1 when none was found (count untouched), or -9 for a null
 * argument. Handles of an earlier call are neither read nor closed.
 * CmdCloseUsb returns 1 after closing handles[index] and zeroing it, 0 when that slot
 * was already 0, -9 for a null table or an index outside 0..QFM_MAX_MODULES-1. */
int CmdOpenUsb(int *handles, int *count);
int CmdCloseUsb(int *handles, int index);

/* Session and system commands; each returns the status word or a code above.
 * CmdInitDevice: must follow every CmdOpenUsb; the password goes out as 4 bytes.
 * CmdGetSysinfo: copies the 32-byte record to info after a complete exchange.
 * CmdSetSysinfo: returns 3 (QFM_BAD_SYSINFO) without sending when the record breaks the
 *   module's limits: slots (16 bits at 0) 30..100, baud rate (32 bits at 8) at most
 *   921600 and a multiple of 9600, byte 12 at most 100.
 * CmdIapDowndata: -9 when len is negative or above QFM_MAX_IAP_BLOCK, or data is null
 *   with len above 0. */
int CmdInitDevice(int fd, unsigned short addr, unsigned int password);
int CmdGetSysinfo(int fd, unsigned short addr, unsigned char *info);
int CmdSetSysinfo(int fd, unsigned short addr, unsigned char *info);
int CmdIapClearFlag(int fd, unsigned short addr);
int CmdIapDowndata(int fd, unsigned short addr, unsigned short block, unsigned char *data, int len);
int CmdFactory(int fd, unsigned short addr);
int CmdCancle(int fd, unsigned short addr);

/* Capture, enrolment, search and match.
 * CmdGetImage: captures; *score is the quality asked for and receives the image's score,
 *   *imageLen the image length. Status 1: a finger image was captured.
 * CmdUpimage: fetches the last image as two long reads of len / 2 bytes each (an odd
 *   last byte is not fetched) straight into image; returns 1, -1/-7 when the request
 *   failed, or QFM_ERR_LONG_* of the half that failed (what arrived stays written).
 * CmdEnroll: merges the last capture into slot id under the 16-byte name; status 4
 *   asks for another press of the same finger, 1 means the template is complete.
 * CmdCharExt: extracts features of the last capture for CmdMatchFp (logged as CmdEnroll).
 * CmdSearch: searches the module's library; writes slot id, score and 16 name bytes.
 * CmdMatchFp: sends count templates of 1024 bytes (-9 when count is above
 *   QFM_MAX_MATCH_COUNT or a pointer is null) and reports the best one: *id is its
 *   1-based number (0 when no score is above 0), *score its score; equal best scores
 *   keep the earlier template. */
int CmdGetImage(int fd, unsigned short addr, unsigned int *imageLen, unsigned char *score);
int CmdUpimage(int fd, unsigned short addr, unsigned char *image, unsigned int len);
int CmdEnroll(int fd, unsigned short addr, unsigned short id, unsigned char *name);
int CmdCharExt(int fd, unsigned short addr);
int CmdSearch(int fd, unsigned short addr, unsigned short *id, unsigned short *score, unsigned char *name);
int CmdMatchFp(int fd, unsigned short addr, unsigned short count, unsigned char *templates,
               unsigned short *id, unsigned short *score);

/* The module's template library.
 * CmdGetEmptyID: *id proposes a slot and receives the empty slot the module names.
 * CmdGetFingerList: copies the module's list (at most QFM_FINGER_LIST_SIZE bytes) to
 *   list; size is not a buffer size and is not used. Long read: QFM_ERR_LONG_*; -5 when
 *   the list is longer than the buffer or than the response.
 * CmdGetNameList: len must be exactly what the module sends, 16 x slots + 4 (-9 below 4);
 *   the block is read straight into names (so a failed read leaves what arrived) and on
 *   success names holds the 16-byte names of slots 0, 1, ... from offset 0. Returns 1,
 *   QFM_ERR_LONG_*, or -5 for a bad checksum or a name count that does not fit len.
 * CmdDelFp: deletes slots first..last.
 * CmdDownFp: stores len template bytes (-9 above QFM_MAX_TEMPLATE_DOWN) and a 16-byte name.
 * CmdUpFp: zeroes QFM_TEMPLATE_SIZE bytes of tpl and QFM_NAME_SIZE bytes of name before
 *   anything is sent, so they stay zeroed on failure; then copies the slot's template
 *   and name, and sets *len only after a valid response. Long read: QFM_ERR_LONG_*;
 *   -5 when the template is longer than QFM_TEMPLATE_SIZE or than the response. */
int CmdGetEmptyID(int fd, unsigned short addr, unsigned short *id);
int CmdGetFingerList(int fd, unsigned short addr, unsigned char *list, unsigned int size);
int CmdGetNameList(int fd, unsigned short addr, unsigned char *names, unsigned int len);
int CmdDelFp(int fd, unsigned short addr, unsigned short first, unsigned short last);
int CmdDownFp(int fd, unsigned short addr, unsigned short id, unsigned short len,
              unsigned char *tpl, unsigned char *name);
int CmdUpFp(int fd, unsigned short addr, unsigned short id, unsigned short *len,
            unsigned char *tpl, unsigned char *name);

/* Log ("qfmlog.txt" in the working directory) and text codecs.
 * SetLog: echo != 0 copies every line to standard output, toFile != 0 appends it to
 *   the file (both off at load); then logs the version line.
 * WriteLog: one line "[YYYY-MM-DD hh:mm:ss] " + the formatted message, cut at 2047
 *   characters; no line break is added. The file is opened (and created) on every call,
 *   whatever the switches; returns 1, or 0 when it cannot be opened.
 * ByteToHexStr: 2 x len upper-case digits, no terminating zero.
 * HexStrToByte: reads len characters (stopping early at a zero) as pairs into len / 2
 *   bytes; an odd last character is ignored; no character is rejected.
 * ByteToBase64: RFC 4648 with "=" padding and a terminating zero; returns the text length.
 * Base64ToByte: lenient: characters outside the alphabet decode like "/", whitespace is
 *   not skipped, a missing last padding is tolerated; returns the bytes written. */
void SetLog(int echo, int toFile);
int WriteLog(char *path, const char *format, ...);
void ByteToHexStr(unsigned char *data, char *text, int len);
void HexStrToByte(const char *text, unsigned char *data, int len);
int ByteToBase64(unsigned char *data, char *text, int len);
int Base64ToByte(const char *text, unsigned char *data);

#ifdef __cplusplus
}
#endif

#endif
