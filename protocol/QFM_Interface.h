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

/* USB link. CmdOpenUsb fills handles[0..count-1] (at most QFM_MAX_MODULES) and
 * returns 1, or -1 when no module was found. CmdCloseUsb returns 1 after closing
 * handles[index] and zeroing it, 0 when that slot was already 0. */
int CmdOpenUsb(int *handles, int *count);
int CmdCloseUsb(int *handles, int index);

/* Session and system commands. */
int CmdInitDevice(int fd, unsigned short addr, unsigned int password);
int CmdGetSysinfo(int fd, unsigned short addr, unsigned char *info);
int CmdSetSysinfo(int fd, unsigned short addr, unsigned char *info);
int CmdIapClearFlag(int fd, unsigned short addr);
int CmdIapDowndata(int fd, unsigned short addr, unsigned short block, unsigned char *data, int len);
int CmdFactory(int fd, unsigned short addr);
int CmdCancle(int fd, unsigned short addr);

/* Capture, enrolment, search and match. */
int CmdGetImage(int fd, unsigned short addr, unsigned int *imageLen, unsigned char *score);
int CmdUpimage(int fd, unsigned short addr, unsigned char *image, unsigned int len);
int CmdEnroll(int fd, unsigned short addr, unsigned short id, unsigned char *name);
int CmdCharExt(int fd, unsigned short addr);
int CmdSearch(int fd, unsigned short addr, unsigned short *id, unsigned short *score, unsigned char *name);
int CmdMatchFp(int fd, unsigned short addr, unsigned short count, unsigned char *templates,
               unsigned short *id, unsigned short *score);

/* The module's template library. */
int CmdGetEmptyID(int fd, unsigned short addr, unsigned short *id);
int CmdGetFingerList(int fd, unsigned short addr, unsigned char *list, unsigned int size);
int CmdGetNameList(int fd, unsigned short addr, unsigned char *names, unsigned int len);
int CmdDelFp(int fd, unsigned short addr, unsigned short first, unsigned short last);
int CmdDownFp(int fd, unsigned short addr, unsigned short id, unsigned short len,
              unsigned char *tpl, unsigned char *name);
int CmdUpFp(int fd, unsigned short addr, unsigned short id, unsigned short *len,
            unsigned char *tpl, unsigned char *name);

/* Log ("qfmlog.txt" in the working directory) and text codecs. */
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
