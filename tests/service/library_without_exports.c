/* A library that loads but exports none of the device library's functions. */
typedef int qfm_no_exports;
