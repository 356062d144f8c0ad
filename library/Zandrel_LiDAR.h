/* Zandrel LiDAR Utilities: the suite library.
 *
 * A C header (it compiles as C99/C11 and as C++) for the routines that the
 * suite's executables export by name, and for the byte-packed little-endian
 * records of LAS 1.0, 1.1 and 1.2 files.
 *
 * File names are UTF-8 on every system: on Windows the library converts them to UTF-16 and
 * opens them with the wide calls, so that any name opens the file it names, whatever the
 * system's ANSI code page.
 */
#ifndef ZANDREL_LIDAR_H
#define ZANDREL_LIDAR_H

#include <stddef.h>
#include <stdint.h>

/* On Windows a program that links Zandrel_LiDAR.dll sees the routines as imported from it; one
 * that links the archive libZandrel_LiDAR.a defines ZANDREL_STATIC (its CMake target and
 * pkg-config file do so). ZANDREL_BUILDING_DLL is defined only while the DLL itself is built. */
#if defined(_WIN32) && defined(ZANDREL_BUILDING_DLL)
#define ZANDREL_API __declspec(dllexport)
#elif defined(_WIN32) && defined(ZANDREL_STATIC)
#define ZANDREL_API
#elif defined(_WIN32)
#define ZANDREL_API __declspec(dllimport)
#else
#define ZANDREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Records ---------------------------------------------------------------- */

#pragma pack(push, 1)

/* Public header block of a LAS 1.0 file: 227 bytes at offset 0. */
typedef struct LAS10Header {
    char LASF[4];                           /*   0: "LASF", no terminator */
    uint32_t Reserved;                      /*   4 */
    uint32_t GUIDData1;                     /*   8 */
    uint16_t GUIDData2;                     /*  12 */
    uint16_t GUIDData3;                     /*  14 */
    uint8_t GUIDData4[8];                   /*  16 */
    uint8_t VersionMajor;                   /*  24 */
    uint8_t VersionMinor;                   /*  25 */
    char SystemIdentifier[32];              /*  26 */
    char GeneratingSoftware[32];            /*  58 */
    uint16_t FlightDateJulian;              /*  90 */
    uint16_t Year;                          /*  92 */
    uint16_t HeaderSize;                    /*  94 */
    uint32_t OffsetToData;                  /*  96: file offset of the first point record */
    uint32_t NumberOfVariableLengthRecords; /* 100 */
    uint8_t PointDataFormatID;              /* 104 */
    uint16_t PointDataRecordLength;         /* 105 */
    uint32_t NumberOfPointReturns;          /* 107: number of point records */
    uint32_t NumberOfPointsByReturn[5];     /* 111: records with return number 1 to 5 */
    double XScaleFactor;                    /* 131 */
    double YScaleFactor;                    /* 139 */
    double ZScaleFactor;                    /* 147 */
    double XOffset;                         /* 155 */
    double YOffset;                         /* 163 */
    double ZOffset;                         /* 171 */
    double MaxX;                            /* 179 */
    double MinX;                            /* 187 */
    double MaxY;                            /* 195 */
    double MinY;                            /* 203 */
    double MaxZ;                            /* 211 */
    double MinZ;                            /* 219 */
} LAS10Header;

/* Public header block of a LAS 1.1 file: as 1.0 but for offsets 4 to 7, 90 and 92. */
typedef struct LAS11Header {
    char LASF[4];
    uint16_t FileSourceID; /* 4 */
    uint16_t Reserved;     /* 6 */
    uint32_t GUIDData1;
    uint16_t GUIDData2;
    uint16_t GUIDData3;
    uint8_t GUIDData4[8];
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    char SystemIdentifier[32];
    char GeneratingSoftware[32];
    uint16_t FileCreationDay;  /* 90 */
    uint16_t FileCreationYear; /* 92 */
    uint16_t HeaderSize;
    uint32_t OffsetToData;
    uint32_t NumberOfVariableLengthRecords;
    uint8_t PointDataFormatID;
    uint16_t PointDataRecordLength;
    uint32_t NumberOfPointReturns;
    uint32_t NumberOfPointsByReturn[5];
    double XScaleFactor;
    double YScaleFactor;
    double ZScaleFactor;
    double XOffset;
    double YOffset;
    double ZOffset;
    double MaxX;
    double MinX;
    double MaxY;
    double MinY;
    double MaxZ;
    double MinZ;
} LAS11Header;

/* Public header block of a LAS 1.2 file. */
typedef struct LAS12Header {
    char LASF[4];
    uint16_t FileSourceID;   /* 4 */
    uint16_t GlobalEncoding; /* 6 */
    uint32_t GUIDData1;
    uint16_t GUIDData2;
    uint16_t GUIDData3;
    uint8_t GUIDData4[8];
    uint8_t VersionMajor;
    uint8_t VersionMinor;
    char SystemIdentifier[32];
    char GeneratingSoftware[32];
    uint16_t FileCreationDay;  /* 90 */
    uint16_t FileCreationYear; /* 92 */
    uint16_t HeaderSize;
    uint32_t OffsetToData;
    uint32_t NumberOfVariableLengthRecords;
    uint8_t PointDataFormatID;
    uint16_t PointDataRecordLength;
    uint32_t NumberOfPointReturns;
    uint32_t NumberOfPointsByReturn[5];
    double XScaleFactor;
    double YScaleFactor;
    double ZScaleFactor;
    double XOffset;
    double YOffset;
    double ZOffset;
    double MaxX;
    double MinX;
    double MaxY;
    double MinY;
    double MaxZ;
    double MinZ;
} LAS12Header;

/* Point data format 0: 20 bytes. */
typedef struct LAS12fm0 {
    int32_t X;              /*  0: raw; X * XScaleFactor + XOffset in file units */
    int32_t Y;              /*  4 */
    int32_t Z;              /*  8 */
    uint16_t Intensity;     /* 12 */
    int8_t bitfield;        /* 14: bits 0 to 2 hold the return number */
    uint8_t Classification; /* 15 */
    uint8_t ScanAngleRank;  /* 16 */
    uint8_t UserData;       /* 17 */
    uint16_t PointSourceID; /* 18 */
} LAS12fm0;

/* Point data format 1: 28 bytes. */
typedef struct LAS12fm1 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    double GPSTime; /* 20 */
} LAS12fm1;

/* Point data format 2: 26 bytes. */
typedef struct LAS12fm2 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    uint16_t Red;   /* 20 */
    uint16_t Green; /* 22 */
    uint16_t Blue;  /* 24 */
} LAS12fm2;

/* Point data format 3: 34 bytes. */
typedef struct LAS12fm3 {
    int32_t X;
    int32_t Y;
    int32_t Z;
    uint16_t Intensity;
    int8_t bitfield;
    uint8_t Classification;
    uint8_t ScanAngleRank;
    uint8_t UserData;
    uint16_t PointSourceID;
    double GPSTime; /* 20 */
    uint16_t Red;   /* 28 */
    uint16_t Green; /* 30 */
    uint16_t Blue;  /* 32 */
} LAS12fm3;

#pragma pack(pop)

#ifdef __cplusplus
#define ZANDREL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZANDREL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ZANDREL_HEADER_LAYOUT(T)                                                                   \
    ZANDREL_STATIC_ASSERT(sizeof(T) == 227, #T " is 227 bytes");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, GUIDData1) == 8, #T ".GUIDData1");                           \
    ZANDREL_STATIC_ASSERT(offsetof(T, GUIDData2) == 12, #T ".GUIDData2");                          \
    ZANDREL_STATIC_ASSERT(offsetof(T, GUIDData3) == 14, #T ".GUIDData3");                          \
    ZANDREL_STATIC_ASSERT(offsetof(T, GUIDData4) == 16, #T ".GUIDData4");                          \
    ZANDREL_STATIC_ASSERT(offsetof(T, VersionMajor) == 24, #T ".VersionMajor");                    \
    ZANDREL_STATIC_ASSERT(offsetof(T, VersionMinor) == 25, #T ".VersionMinor");                    \
    ZANDREL_STATIC_ASSERT(offsetof(T, SystemIdentifier) == 26, #T ".SystemIdentifier");            \
    ZANDREL_STATIC_ASSERT(offsetof(T, GeneratingSoftware) == 58, #T ".GeneratingSoftware");        \
    ZANDREL_STATIC_ASSERT(offsetof(T, HeaderSize) == 94, #T ".HeaderSize");                        \
    ZANDREL_STATIC_ASSERT(offsetof(T, OffsetToData) == 96, #T ".OffsetToData");                    \
    ZANDREL_STATIC_ASSERT(offsetof(T, NumberOfVariableLengthRecords) == 100, #T ".NumberOfVLRs");  \
    ZANDREL_STATIC_ASSERT(offsetof(T, PointDataFormatID) == 104, #T ".PointDataFormatID");         \
    ZANDREL_STATIC_ASSERT(offsetof(T, PointDataRecordLength) == 105, #T ".PointDataRecordLength"); \
    ZANDREL_STATIC_ASSERT(offsetof(T, NumberOfPointReturns) == 107, #T ".NumberOfPointReturns");   \
    ZANDREL_STATIC_ASSERT(offsetof(T, NumberOfPointsByReturn) == 111,                              \
                          #T ".NumberOfPointsByReturn");                                           \
    ZANDREL_STATIC_ASSERT(offsetof(T, XScaleFactor) == 131, #T ".XScaleFactor");                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, YScaleFactor) == 139, #T ".YScaleFactor");                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, ZScaleFactor) == 147, #T ".ZScaleFactor");                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, XOffset) == 155, #T ".XOffset");                             \
    ZANDREL_STATIC_ASSERT(offsetof(T, YOffset) == 163, #T ".YOffset");                             \
    ZANDREL_STATIC_ASSERT(offsetof(T, ZOffset) == 171, #T ".ZOffset");                             \
    ZANDREL_STATIC_ASSERT(offsetof(T, MaxX) == 179, #T ".MaxX");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, MinX) == 187, #T ".MinX");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, MaxY) == 195, #T ".MaxY");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, MinY) == 203, #T ".MinY");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, MaxZ) == 211, #T ".MaxZ");                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, MinZ) == 219, #T ".MinZ")

ZANDREL_HEADER_LAYOUT(LAS10Header);
ZANDREL_HEADER_LAYOUT(LAS11Header);
ZANDREL_HEADER_LAYOUT(LAS12Header);
ZANDREL_STATIC_ASSERT(offsetof(LAS10Header, Reserved) == 4, "LAS10Header.Reserved");
ZANDREL_STATIC_ASSERT(offsetof(LAS10Header, FlightDateJulian) == 90,
                      "LAS10Header.FlightDateJulian");
ZANDREL_STATIC_ASSERT(offsetof(LAS10Header, Year) == 92, "LAS10Header.Year");
ZANDREL_STATIC_ASSERT(offsetof(LAS11Header, FileSourceID) == 4, "LAS11Header.FileSourceID");
ZANDREL_STATIC_ASSERT(offsetof(LAS11Header, Reserved) == 6, "LAS11Header.Reserved");
ZANDREL_STATIC_ASSERT(offsetof(LAS11Header, FileCreationDay) == 90, "LAS11Header.FileCreationDay");
ZANDREL_STATIC_ASSERT(offsetof(LAS11Header, FileCreationYear) == 92,
                      "LAS11Header.FileCreationYear");
ZANDREL_STATIC_ASSERT(offsetof(LAS12Header, FileSourceID) == 4, "LAS12Header.FileSourceID");
ZANDREL_STATIC_ASSERT(offsetof(LAS12Header, GlobalEncoding) == 6, "LAS12Header.GlobalEncoding");
ZANDREL_STATIC_ASSERT(offsetof(LAS12Header, FileCreationDay) == 90, "LAS12Header.FileCreationDay");
ZANDREL_STATIC_ASSERT(offsetof(LAS12Header, FileCreationYear) == 92,
                      "LAS12Header.FileCreationYear");

#define ZANDREL_RECORD_LAYOUT(T)                                                                   \
    ZANDREL_STATIC_ASSERT(offsetof(T, X) == 0, #T ".X");                                           \
    ZANDREL_STATIC_ASSERT(offsetof(T, Y) == 4, #T ".Y");                                           \
    ZANDREL_STATIC_ASSERT(offsetof(T, Z) == 8, #T ".Z");                                           \
    ZANDREL_STATIC_ASSERT(offsetof(T, Intensity) == 12, #T ".Intensity");                          \
    ZANDREL_STATIC_ASSERT(offsetof(T, bitfield) == 14, #T ".bitfield");                            \
    ZANDREL_STATIC_ASSERT(offsetof(T, Classification) == 15, #T ".Classification");                \
    ZANDREL_STATIC_ASSERT(offsetof(T, ScanAngleRank) == 16, #T ".ScanAngleRank");                  \
    ZANDREL_STATIC_ASSERT(offsetof(T, UserData) == 17, #T ".UserData");                            \
    ZANDREL_STATIC_ASSERT(offsetof(T, PointSourceID) == 18, #T ".PointSourceID")

ZANDREL_RECORD_LAYOUT(LAS12fm0);
ZANDREL_RECORD_LAYOUT(LAS12fm1);
ZANDREL_RECORD_LAYOUT(LAS12fm2);
ZANDREL_RECORD_LAYOUT(LAS12fm3);
ZANDREL_STATIC_ASSERT(sizeof(LAS12fm0) == 20, "LAS12fm0 is 20 bytes");
ZANDREL_STATIC_ASSERT(sizeof(LAS12fm1) == 28, "LAS12fm1 is 28 bytes");
ZANDREL_STATIC_ASSERT(sizeof(LAS12fm2) == 26, "LAS12fm2 is 26 bytes");
ZANDREL_STATIC_ASSERT(sizeof(LAS12fm3) == 34, "LAS12fm3 is 34 bytes");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm1, GPSTime) == 20, "LAS12fm1.GPSTime");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm2, Red) == 20, "LAS12fm2.Red");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm2, Green) == 22, "LAS12fm2.Green");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm2, Blue) == 24, "LAS12fm2.Blue");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm3, GPSTime) == 20, "LAS12fm3.GPSTime");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm3, Red) == 28, "LAS12fm3.Red");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm3, Green) == 30, "LAS12fm3.Green");
ZANDREL_STATIC_ASSERT(offsetof(LAS12fm3, Blue) == 32, "LAS12fm3.Blue");

/* Banner and file-name checks --------------------------------------------- */

/* Prints the suite banner on standard output. */
ZANDREL_API void credits(void);
/* 0 if the file opens for reading, else -1 after a message. */
ZANDREL_API int16_t file_access(const char* filename);
/* 0 if the name ends in a dot and exactly `extension` (three characters), else -1 after a message.
 */
ZANDREL_API int16_t check_file_extension(const char* filename, const char* extension);
/* Prints numbered message 1, 2 or 3 about the file name `text`; nothing for other numbers. */
ZANDREL_API void error_msg(int32_t i, const char* text);

/* LAS file check ------------------------------------------------------------ */

/* The LAS type code of the file: 1 to 8 for a known (version, format) pair, 0 for a LAS 1.0/1.1
 * file of format 2 or 3, -1 after a message when the file is rejected. */
ZANDREL_API int16_t check_las(const char* filename);

/* Header rebuild ------------------------------------------------------------ */

/* Recounts the point records and bounds and rewrites the header block in place; ends the
 * process with -1 after a message when it cannot. */
ZANDREL_API void update_header(const char* filename);

/* Header templates ---------------------------------------------------------- */

/* Fill a header block with the suite's defaults for a new file of version 1.0, 1.1 or 1.2. */
ZANDREL_API void initialize_header10(LAS10Header* ph);
ZANDREL_API void initialize_header11(LAS11Header* ph);
ZANDREL_API void initialize_header12(LAS12Header* ph);

/* Argument and DEM-name checks ---------------------------------------------- */

/* 0 if `text` is exactly Y, N, y or n, else -1 after a message. */
ZANDREL_API int16_t check_YN(const char* text);
/* Returns if `str` is a plain decimal number; otherwise ends the process with -1. */
ZANDREL_API void check_numeric_argument(const char* str);
/* Returns if `str` names an .asc grid, or an .flt grid with its .hdr beside it; otherwise ends
 * the process with -1. */
ZANDREL_API void check_DEM(const char* str);

/* Sorts with companion index ------------------------------------------------- */

/* Sort p[0..count-1] ascending in place, applying every exchange to p_ind as well. */
ZANDREL_API void l_quicksort(int32_t* p, int32_t count, int32_t* p_ind);
ZANDREL_API void l_qs(int32_t* p, int32_t left, int32_t right, int32_t* p_ind);
ZANDREL_API void d_quicksort(double* p, int32_t count, int32_t* p_ind);
ZANDREL_API void d_qs(double* p, int32_t left, int32_t right, int32_t* p_ind);
ZANDREL_API void l_parallel_quicksort(int32_t* p, int32_t count, int32_t* p_ind);
ZANDREL_API void l_parallel_qs(int32_t* p, int32_t left, int32_t right, int32_t* p_ind,
                               int32_t deep);
ZANDREL_API void d_parallel_quicksort(double* p, int32_t count, int32_t* p_ind);
ZANDREL_API void d_parallel_qs(double* p, int32_t left, int32_t right, int32_t* p_ind,
                               int32_t deep);

/* Returning interface ------------------------------------------------------------------------
 *
 * The functions below read, recount and rebuild LAS 1.0 to 1.5 files (point formats 0 to 10,
 * with or without extra bytes per record; LAS 1.5 allows formats 6 to 10 only). Unlike the routines
 * above they never print and never end the process: each returns ZANDREL_OK (0) or one of the
 * negative ZANDREL_E_ codes, whose text zandrel_strerror gives. They keep no state between calls,
 * so several threads may call them at once on different files. Each call works through one open of
 * the file (a rebuild reads through one and writes through another, see zandrel_apply), which never
 * blocks, and only a regular file is read. The name must end in ".las" or ".laz", in any letter
 * case.
 *
 * Compressed (LAZ) point records are read by zandrel_describe, zandrel_plan_rebuild and
 * zandrel_apply; zandrel_read_header, zandrel_recount and zandrel_rebuild, which programs built
 * against the first version of this interface call, refuse them with ZANDREL_E_COMPRESSED as they
 * always did, so that such a program never takes compressed records for plain ones.
 */

#define ZANDREL_OK 0
#define ZANDREL_E_ARGUMENT (-1)      /* a null pointer where a value is needed */
#define ZANDREL_E_OPEN (-2)          /* the file does not open for reading (or for update) */
#define ZANDREL_E_NOT_REGULAR (-3)   /* a directory, FIFO, device or socket, not a file */
#define ZANDREL_E_NAME (-4)          /* the name does not end in .las */
#define ZANDREL_E_SIGNATURE (-5)     /* the file does not begin with LASF */
#define ZANDREL_E_VERSION (-6)       /* not LAS 1.0 to 1.5 */
#define ZANDREL_E_COMPRESSED (-7)    /* point format with bit 7 or 6 set: compressed records */
#define ZANDREL_E_FORMAT (-8)        /* point format above 10, or newer than the file's version */
#define ZANDREL_E_RECORD_LENGTH (-9) /* record length below the point format's least length */
#define ZANDREL_E_SHORT_FILE (-10)   /* the file ends inside its public header block */
#define ZANDREL_E_HEADER_SIZE (-11)  /* below the block of its version: 235, 375, 393 */
#define ZANDREL_E_OFFSET (-12)       /* offset to the point data inside the header block */
#define ZANDREL_E_TOO_MANY (-13)     /* more records than the header's count fields hold */
#define ZANDREL_E_READ (-14)         /* a read failed */
#define ZANDREL_E_CHANGED (-15)      /* the file changed while it was read */
#define ZANDREL_E_WRITE (-16)        /* the header write failed; the old header is back */
#define ZANDREL_E_WRITE_TORN (-17)   /* the header write failed and the old could not be put back */
#define ZANDREL_E_SYNC (-18)         /* the new header could not be forced to the disk */
#define ZANDREL_E_CLOSE (-19)        /* closing the file after the update failed */
#define ZANDREL_E_NO_MEMORY (-20)    /* the read buffer could not be allocated */
#define ZANDREL_E_READ_ONLY (-21)    /* the header differs but the file cannot be opened to write */
#define ZANDREL_E_IN_USE (-22) /* another program holds the file and lets no one in (Windows) */
#define ZANDREL_E_LAZ_UNSUPPORTED (-23) /* compressed records of a kind that is not read */
#define ZANDREL_E_LAZ_INVALID (-24)     /* the compression of the records is described wrongly */
#define ZANDREL_E_LAZ_DAMAGED (-25)     /* the compressed point data is damaged */
#define ZANDREL_E_LAZ_COUNT (-26)       /* the header's point count does not fit the chunks */
#define ZANDREL_E_RETIRED_FORMAT (-27)  /* LAS 1.5 with point format 0 to 5 (header decoded) */
#define ZANDREL_E_TOO_MANY_OPEN (-28)   /* the process or the system has too many files open */
#define ZANDREL_E_NAME_TOO_LONG (-29)   /* the name, or a part of it, is too long for the system */
/* Codes may be added after the last one: a program treats a negative code it does not know as a
 * failure, whose text zandrel_strerror gives. */

/* The text of a status code, e.g. "the file changed while it was read"; "unknown status" for a
 * value that is not a code. The text is static: never free it. */
ZANDREL_API const char* zandrel_strerror(int status);

/* Point counts and coordinate bounds, as a header holds them or as the records call for them. */
typedef struct zandrel_counts {
    uint64_t point_count;          /* LAS 1.4, 1.5: the 64-bit count (247); else the one at 107 */
    uint64_t points_by_return[15]; /* LAS 1.4, 1.5: returns 1 to 15 (255); else 1 to 5, rest 0 */
    uint32_t legacy_point_count;   /* the 32-bit count at 107 */
    uint32_t legacy_points_by_return[5]; /* the five 32-bit counts at 111 */
    double min[3];                       /* minimum X, Y, Z in file units */
    double max[3];                       /* maximum X, Y, Z in file units */
} zandrel_counts;

/* The public header block of a LAS 1.0 to 1.5 file, decoded, with what the file's size says
 * about its point records. Fields that the file's version lacks are 0. */
typedef struct zandrel_header {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t point_format;         /* as stored (104) */
    uint16_t record_length;       /* 105 */
    uint16_t min_record_length;   /* the least length of the point format */
    uint16_t extra_bytes;         /* record_length - min_record_length */
    int16_t type_code;            /* what check_las returns for such a file: 0 to 8, or -1 */
    uint16_t file_source_id;      /* bytes 4-5, whatever the version */
    uint16_t global_encoding;     /* bytes 6-7, whatever the version */
    uint32_t guid_data1;          /* 8 */
    uint16_t guid_data2;          /* 12 */
    uint16_t guid_data3;          /* 14 */
    uint8_t guid_data4[8];        /* 16 */
    char system_identifier[33];   /* the 32 bytes at 26 and a terminating zero */
    char generating_software[33]; /* the 32 bytes at 58 and a terminating zero */
    uint16_t creation_day;        /* 90 (day of flight in LAS 1.0) */
    uint16_t creation_year;       /* 92 */
    uint16_t header_size;         /* 94 */
    uint32_t offset_to_data;      /* 96 */
    uint32_t vlr_count;           /* 100 */
    double scale[3];              /* 131: X, Y, Z */
    double offset[3];             /* 155: X, Y, Z */
    uint64_t waveform_start;      /* LAS 1.3 and later: 227 */
    uint64_t evlr_start;          /* LAS 1.4 and 1.5: 235 */
    uint32_t evlr_count;          /* LAS 1.4 and 1.5: 243 */
    zandrel_counts counts;        /* the counts and bounds that the header holds */
    uint64_t file_size;           /* bytes, when the header was read */
    uint64_t records_end;         /* where the point records end (see zandrel_recount) */
    uint64_t fragment_bytes;      /* bytes after the last whole record, before records_end */
} zandrel_header;

/* Reads and checks the public header block through one open. On ZANDREL_OK `header` holds every
 * field; on an error it holds what could be decoded before it (the rest 0). Reads the header
 * only. */
ZANDREL_API int zandrel_read_header(const char* filename, zandrel_header* header);

/* Reads the header, then scans the point records without writing: the whole records from
 * offset_to_data to the first of the end of the file, the first extended VLR (LAS 1.4 and 1.5,
 * with at least one) and the waveform data packet record (LAS 1.3 and later, global encoding
 * bit 1), that lies at or after the offset (one that starts at the offset leaves no records).
 * `records` gets the counts and bounds as zandrel_rebuild would write them: return numbers from
 * bits 0-2 of byte 14 (formats 0-5, counted for 1-5) or 0-3 (formats 6-10, counted for 1-15);
 * bounds as the least and greatest of raw value times scale plus offset (under a negative scale
 * the greatest raw value gives the least bound), 0.0 without records; the legacy fields of a LAS
 * 1.4 or 1.5 file as its format calls for. `header` may be NULL. */
ZANDREL_API int zandrel_recount(const char* filename, zandrel_header* header,
                                zandrel_counts* records);

/* Flags of zandrel_compare and zandrel_rebuild. */
#define ZANDREL_EXACT 1u   /* bounds match only bit for bit (else within scale / 1000) */
#define ZANDREL_DRY_RUN 2u /* zandrel_rebuild writes nothing */

/* The fields of zandrel_counts that differ, as a mask of these bits (0: the header matches). */
#define ZANDREL_DIFF_POINT_COUNT 0x001u
#define ZANDREL_DIFF_POINTS_BY_RETURN 0x002u
#define ZANDREL_DIFF_LEGACY_POINT_COUNT 0x004u
#define ZANDREL_DIFF_LEGACY_POINTS_BY_RETURN 0x008u
#define ZANDREL_DIFF_MIN_X 0x010u
#define ZANDREL_DIFF_MIN_Y 0x020u
#define ZANDREL_DIFF_MIN_Z 0x040u
#define ZANDREL_DIFF_MAX_X 0x080u
#define ZANDREL_DIFF_MAX_Y 0x100u
#define ZANDREL_DIFF_MAX_Z 0x200u
#define ZANDREL_DIFF_MAX_GPS_TIME 0x400u /* LAS 1.5: see zandrel_plan_gps_range */
#define ZANDREL_DIFF_MIN_GPS_TIME 0x800u

/* Compares a header's counts and bounds with a recount of its records (every bit set when either
 * pointer is NULL). Counts match when equal;
 * a bound matches when it lies within a thousandth of its axis's scale factor of the recount's,
 * or, with ZANDREL_EXACT, when it is the same double bit for bit. The legacy fields are compared
 * in LAS 1.4 and 1.5 files only (elsewhere they are the counts themselves). The GPS time range
 * of LAS 1.5 is not in these structures: a plan compares it (zandrel_plan_gps_range). */
ZANDREL_API unsigned zandrel_compare(const zandrel_header* header, const zandrel_counts* records,
                                     unsigned flags);

/* What zandrel_rebuild found and did. */
typedef struct zandrel_rebuild_result {
    zandrel_header header;  /* the header before the rebuild */
    zandrel_counts records; /* the recount: what the header holds now (or would hold) */
    unsigned differences;   /* zandrel_compare(header, records, flags) */
    int written;            /* 1 when the header block was rewritten, else 0 */
} zandrel_rebuild_result;

/* Recounts the records as zandrel_recount does and, when the header differs from the recount
 * (zandrel_compare with `flags`, and in LAS 1.5 the GPS time range) and ZANDREL_DRY_RUN is not
 * set, writes the exact recount into the header in place: bytes 107-130, 179-226, in LAS 1.4
 * 247-374, and in LAS 1.5 247-390 (the counts and the GPS time range). A header that matches is
 * not written at all, so the file and its modification time stay as they were. The write is
 * continued after a partial write and undone after a failed one; it is forced to the disk before
 * the call returns. A failure leaves the file as it was (ZANDREL_E_WRITE: the old block is back),
 * or with the new block whole (ZANDREL_E_SYNC, ZANDREL_E_CLOSE); only ZANDREL_E_WRITE_TORN, a
 * write and its undo both failing, can leave a mix. `result` may be NULL. */
ZANDREL_API int zandrel_rebuild(const char* filename, unsigned flags,
                                zandrel_rebuild_result* result);

/* A rebuild in two steps: zandrel_plan_rebuild recounts and compares through a read-only open
 * and writes nothing; zandrel_apply then writes the plan's recount into the header, if it
 * differs, after checking through its own open for writing that the file is the one planned.
 * A program can so recount many files at once and write their headers one at a time, naming
 * each as soon as it is written. Both read LAS and LAZ files alike. */
typedef struct zandrel_plan {
    zandrel_header header;    /* the header as read (point_format as stored, with bit 7 for LAZ) */
    zandrel_counts records;   /* the recount: what the header holds after zandrel_apply */
    unsigned differences;     /* zandrel_compare(&header, &records, flags), and in LAS 1.5
                                 ZANDREL_DIFF_MAX_GPS_TIME and ZANDREL_DIFF_MIN_GPS_TIME */
    int written;              /* set by zandrel_apply: 1 when the header was rewritten */
    int compressed;           /* 1 when the point records are compressed (LAZ) */
    uint64_t chunks;          /* compressed: the chunks of the point data */
    uint64_t count_low;       /* ZANDREL_E_LAZ_COUNT: the least point count that the chunks */
    uint64_t count_high;      /*   can hold, and the greatest (a count between them can still
                                   miss the end of the last chunk's code: see detail) */
    char detail[160];         /* on an error, what and where, e.g. "chunk 3 of 80: a decoder
                                 needed a byte past the end of its chunk", or why the system
                                 refused (zandrel_apply: "the file system is read-only"); else
                                 empty */
    unsigned char state[512]; /* what zandrel_apply checks before it writes; not for the caller */
} zandrel_plan;

/* Reads the header and recounts the records as zandrel_recount does, and compares them with
 * `flags` (ZANDREL_EXACT; ZANDREL_DRY_RUN makes zandrel_apply write nothing). Opens the file for
 * reading only. Compressed records are decoded on up to `threads` threads (0 or 1: the calling
 * thread alone), chunks at a time; only X, Y, Z and the return number are decoded. A LAZ file
 * of fixed pointwise chunks holds the count of its last chunk in the header alone: when that
 * count does not fit the chunks, the call gives ZANDREL_E_LAZ_COUNT with the range it must lie
 * in, and no recount. */
ZANDREL_API int zandrel_plan_rebuild(const char* filename, unsigned flags, unsigned threads,
                                     zandrel_plan* plan);

/* Writes the recount of a plan that zandrel_plan_rebuild made with ZANDREL_OK into the header of
 * `filename` when the header differs (and the plan is not a dry run); otherwise opens nothing.
 * It opens the file for writing and checks, through that open, that it is the same file (device
 * and inode) with the same size, modification time and header block as when it was planned
 * (else ZANDREL_E_CHANGED, nothing written), then writes only bytes 107-130, 179-226, in LAS 1.4
 * 247-374 and in LAS 1.5 247-390, as zandrel_rebuild guarantees. ZANDREL_E_ARGUMENT for a plan that
 * was not made or that failed. */
ZANDREL_API int zandrel_apply(const char* filename, zandrel_plan* plan);

/* LAS 1.5 -------------------------------------------------------------------------------------
 *
 * LAS 1.5 adds to the 1.4 header block the range of the records' GPS times and the time offset
 * of offset GPS time (393 bytes), and global-encoding bit 6, the time offset flag. These fields
 * have structures and calls of their own, so that zandrel_header, zandrel_counts and
 * zandrel_plan keep the size and layout that programs built against the first versions of this
 * header allocate.
 */

/* How GPS times are encoded, from global-encoding bit 0 (standard GPS time, LAS 1.2 and later)
 * and bit 6 (time offset, LAS 1.5). */
#define ZANDREL_GPS_WEEK 0              /* bit 0 clear: seconds since the start of a GPS week */
#define ZANDREL_GPS_ADJUSTED_STANDARD 1 /* bit 0 set: standard GPS seconds minus 1e9 */
#define ZANDREL_GPS_OFFSET 2  /* bits 0 and 6 set: standard GPS seconds minus 1e6 * time_offset */
#define ZANDREL_GPS_INVALID 3 /* bit 6 set without bit 0: no encoding */

/* The greatest and the least non-zero GPS time of the records, as a LAS 1.5 header holds them or
 * as the records call for them: both 0 when there are no records or every time is 0. Times that
 * are not finite are no times and are left out. */
typedef struct zandrel_gps_range {
    double max_gps_time; /* 375 */
    double min_gps_time; /* 383 */
} zandrel_gps_range;

/* The fields of a LAS 1.5 header after the 1.4 block. */
typedef struct zandrel_las15 {
    zandrel_gps_range gps_range; /* 375 and 383 */
    uint16_t time_offset;        /* 391: millions of seconds */
    int gps_time_encoding;       /* ZANDREL_GPS_ */
} zandrel_las15;

/* Gives the header's GPS time range and the recount's for a plan that zandrel_plan_rebuild made
 * with ZANDREL_OK of a LAS 1.5 file: 1 and both ranges (either pointer may be NULL); else 0 and
 * nothing written. zandrel_apply writes the recount's range with the counts. */
ZANDREL_API int zandrel_plan_gps_range(const zandrel_plan* plan, zandrel_gps_range* header,
                                       zandrel_gps_range* records);

/* Description: the header, the VLR directory and the coordinate system ---------------------
 *
 * zandrel_describe reads the public header block, the variable-length records (VLRs) after it
 * and, in LAS 1.4 and 1.5, the extended VLRs (EVLRs) at the end of the file; it never reads a point
 * record. What it finds is kept in an opaque description, read through the accessors below and
 * released by zandrel_description_free. Every pointer that an accessor returns points into the
 * description and stays valid until it is freed; the structures only ever grow at their end, so
 * a program built against an older header reads the fields it knows. Texts are the file's bytes
 * up to their first zero, with a terminating zero added (not necessarily UTF-8).
 *
 * A description is bounded whatever the file holds (a few MiB at most), and so is what a program
 * prints of it: the directory lists the first ZANDREL_MOST_LISTED_RECORDS records and, after
 * them, only the first record of each of the kinds WKT, GEOKEYS, GEODOUBLES, GEOASCII, LAZ and
 * COPC_INFO; zandrel_description_unlisted counts the others. A record's meaning (its text, items,
 * keys) is read when its payload is at most ZANDREL_LARGEST_MEANING bytes and, but for the first
 * record of each coordinate-system kind, while the payloads read take at most 256 KiB in all; a
 * record past these bounds is listed without its meaning. A classification lookup lists at most
 * 256 classes, and the GeoTIFF keys carry at most 16384 values (doubles and characters) in all.
 */

#define ZANDREL_MOST_LISTED_RECORDS 1000 /* records listed before only the first of a kind is */
#define ZANDREL_LARGEST_MEANING 65536    /* the longest payload whose meaning is read */

typedef struct zandrel_description zandrel_description;

/* What a record is, from its user id and record id (zandrel_vlr.kind). */
#define ZANDREL_VLR_OTHER 0          /* a record whose meaning is not read */
#define ZANDREL_VLR_CLASSIFICATION 1 /* "LASF_Spec" 0: the classification lookup */
#define ZANDREL_VLR_TEXT_AREA 2      /* "LASF_Spec" 3: a text area description */
#define ZANDREL_VLR_EXTRA_BYTES 3    /* "LASF_Spec" 4: the extra-bytes descriptors */
#define ZANDREL_VLR_WKT 4            /* "LASF_Projection" 2112: an OGC WKT coordinate system */
#define ZANDREL_VLR_GEOKEYS 5        /* "LASF_Projection" 34735: the GeoTIFF key directory */
#define ZANDREL_VLR_GEODOUBLES 6     /* "LASF_Projection" 34736: its double parameters */
#define ZANDREL_VLR_GEOASCII 7       /* "LASF_Projection" 34737: its ASCII parameters */
#define ZANDREL_VLR_LAZ 8            /* "laszip encoded" 22204: how the records are compressed */
#define ZANDREL_VLR_COPC_INFO 9      /* "copc" 1: the octree of a cloud-optimised file */

/* One extra-bytes descriptor (192 bytes in the record). */
typedef struct zandrel_extra_bytes {
    char name[33];        /* the 32 bytes at 4 */
    uint8_t data_type;    /* 0 undocumented, 1-10 one value, 11-30 (deprecated) two or three */
    uint8_t options;      /* bit field; for type 0, the size in bytes */
    uint32_t size;        /* bytes per point; 0 for a type above 30 */
    char description[33]; /* the 32 bytes at 160 */
} zandrel_extra_bytes;

/* One class of the classification lookup whose description is not empty. */
typedef struct zandrel_class_entry {
    uint8_t class_number;
    char description[16]; /* the 15 bytes after the class number, and a terminating zero */
} zandrel_class_entry;

/* The first 160 bytes of a "copc" 1 record. */
typedef struct zandrel_copc_info {
    double center[3];          /* X, Y, Z of the root node's centre */
    double halfsize;           /* half the root node's edge */
    double spacing;            /* the spacing of the root node's points */
    uint64_t root_hier_offset; /* where the first hierarchy page starts in the file */
    uint64_t root_hier_size;   /* its bytes */
    double gpstime_minimum;
    double gpstime_maximum;
} zandrel_copc_info;

/* One entry of the VLR directory: a VLR or an EVLR. */
typedef struct zandrel_vlr {
    char user_id[17]; /* the 16 bytes at 2 */
    uint16_t record_id;
    uint64_t length;         /* bytes of the payload after the 54-byte (EVLR: 60-byte) header */
    char description[33];    /* the 32 bytes at 22 (EVLR: 28) */
    int extended;            /* 1 for an EVLR, else 0 */
    uint32_t index;          /* the record's place among the VLRs, or among the EVLRs, from 0 */
    uint64_t header_offset;  /* where the record's header starts in the file */
    uint64_t payload_offset; /* where its payload starts */
    int kind;                /* ZANDREL_VLR_ */
    const char* text;        /* TEXT_AREA, WKT, GEOASCII: the payload as text; else NULL */
    uint32_t item_count;     /* EXTRA_BYTES: descriptors; CLASSIFICATION: classes listed; else 0 */
    const zandrel_extra_bytes* extra_bytes; /* EXTRA_BYTES: item_count descriptors */
    const zandrel_class_entry* classes;     /* CLASSIFICATION: item_count classes */
    const zandrel_copc_info* copc;          /* COPC_INFO with at least 160 bytes; else NULL */
} zandrel_vlr;

/* One GeoTIFF key with its value, from the key directory and its parameter records. */
typedef struct zandrel_geokey {
    uint16_t id;
    uint16_t location; /* 0: the value is value_offset; 34736: doubles; 34737: text */
    uint16_t count;
    uint16_t value_offset;
    const double* doubles; /* location 34736: `count` values; else NULL, as for a key whose
                              values pass the 16384 that the keys carry in all */
    const char* text;      /* location 34737: the `count` characters; else NULL (ditto) */
} zandrel_geokey;

#define ZANDREL_CRS_NONE 0    /* no WKT record and no GeoTIFF key directory */
#define ZANDREL_CRS_WKT 1     /* the first "LASF_Projection" 2112 record */
#define ZANDREL_CRS_GEOTIFF 2 /* no WKT record: the first "LASF_Projection" 34735 record */

/* The coordinate system that the file declares. A code is 0 when the system declares none. */
typedef struct zandrel_crs {
    int source;               /* ZANDREL_CRS_ */
    uint32_t vlr_index;       /* the directory entry it comes from (for zandrel_description_vlr) */
    uint32_t horizontal_epsg; /* WKT: the own AUTHORITY of PROJCS or GEOGCS; GeoTIFF: key 3072,
                                 else 2048 (0 and 32767 are no code) */
    uint32_t vertical_epsg;   /* WKT: the own AUTHORITY of VERT_CS; GeoTIFF: key 4096 */
    const char* wkt;          /* WKT: the record's text; else NULL */
    uint32_t geokey_count;    /* GeoTIFF: the keys of the directory */
    const zandrel_geokey* geokeys;
    int not_read; /* 1 when the record is longer than ZANDREL_LARGEST_MEANING and was not read:
                     the codes are then unknown (0), not absent; else 0 */
} zandrel_crs;

/* Why the VLR area is malformed (zandrel_vlr_error.reason). */
#define ZANDREL_VLR_E_HEADER 1     /* a record's header runs past the end of its area */
#define ZANDREL_VLR_E_LENGTH 2     /* a record's payload runs past the end of its area */
#define ZANDREL_VLR_E_EVLR_START 3 /* the first EVLR would start outside the file */
#define ZANDREL_VLR_E_KEY_COUNT 4  /* the key directory counts more keys than it holds */
#define ZANDREL_VLR_E_KEY_VALUE 5  /* a GeoTIFF key points outside its parameter record */
#define ZANDREL_VLR_E_WKT_ZERO 6   /* the WKT text does not end with a zero byte */

/* The first malformed record, in file order: the directory ends before it when its header or
 * length is at fault (reasons 1 to 3); a record whose contents are at fault is listed. */
typedef struct zandrel_vlr_error {
    uint32_t index; /* its place among the VLRs, or among the EVLRs */
    int extended;   /* 1 for an EVLR */
    int reason;     /* ZANDREL_VLR_E_ */
    char text[160]; /* e.g. "VLR 2: its length (500) runs past the end of the file" */
} zandrel_vlr_error;

/* Where the global-encoding bits and the records disagree (zandrel_encoding.notes). */
#define ZANDREL_NOTE_FORMAT_WITHOUT_WKT 1u   /* point format 6 to 10 and no WKT record */
#define ZANDREL_NOTE_WKT_BIT_WITHOUT_WKT 2u  /* the WKT bit is set and there is no WKT record */
#define ZANDREL_NOTE_GEOTIFF_WITH_WKT_BIT 4u /* GeoTIFF keys in a file whose WKT bit is set */
#define ZANDREL_NOTE_RETIRED_FORMAT 8u       /* LAS 1.5 with point format 0 to 5 */

/* The global-encoding bits by name, each 0 or 1, as far as the file's version defines them
 * (bit 0 from LAS 1.2, bits 1 to 3 from 1.3, bit 4 from 1.4, bit 6 in 1.5); 0 where it does
 * not. */
typedef struct zandrel_encoding {
    uint16_t bits;                    /* bytes 6-7 as stored */
    uint8_t gps_standard_time;        /* bit 0: standard GPS time, else GPS week time */
    uint8_t waveform_internal;        /* bit 1: waveform data packets in this file */
    uint8_t waveform_external;        /* bit 2: waveform data packets in an auxiliary file */
    uint8_t synthetic_return_numbers; /* bit 3 */
    uint8_t wkt;                      /* bit 4: the coordinate system is WKT */
    unsigned notes;                   /* ZANDREL_NOTE_ bits */
    uint8_t time_offset_flag;         /* bit 6: offset GPS time (with bit 0) */
} zandrel_encoding;

/* Reads the header, the VLRs and the EVLRs through one open. `*out` gets a description that
 * zandrel_description_free releases, whatever the status (NULL only with ZANDREL_E_ARGUMENT and
 * ZANDREL_E_NO_MEMORY); on a header error it holds the header as far as it was decoded and no
 * records. A malformed VLR area is no error of the call: see zandrel_description_vlr_error. */
ZANDREL_API int zandrel_describe(const char* filename, zandrel_description** out);
/* Releases a description and everything its accessors returned; NULL is allowed. */
ZANDREL_API void zandrel_description_free(zandrel_description* description);
/* The decoded header, as zandrel_read_header gives it. */
ZANDREL_API const zandrel_header* zandrel_description_header(const zandrel_description* d);
/* The entries of the directory: the VLRs, then the EVLRs, up to the first malformed one, as far
 * as they are listed (see above). */
ZANDREL_API uint32_t zandrel_description_vlr_count(const zandrel_description* d);
/* The records found before the first malformed one that the directory does not list. */
ZANDREL_API uint64_t zandrel_description_unlisted(const zandrel_description* d);
/* The entry at `index`, or NULL past the last one. */
ZANDREL_API const zandrel_vlr* zandrel_description_vlr(const zandrel_description* d,
                                                       uint32_t index);
/* The coordinate system (source ZANDREL_CRS_NONE when the file declares none). */
ZANDREL_API const zandrel_crs* zandrel_description_crs(const zandrel_description* d);
/* The first malformed record, or NULL when the VLR area is sound. */
ZANDREL_API const zandrel_vlr_error* zandrel_description_vlr_error(const zandrel_description* d);
/* The global-encoding bits by name and where they disagree with the records. */
ZANDREL_API const zandrel_encoding* zandrel_description_encoding(const zandrel_description* d);
/* The fields of a LAS 1.5 header after the 1.4 block; NULL for the versions before 1.5. */
ZANDREL_API const zandrel_las15* zandrel_description_las15(const zandrel_description* d);

/* One item of compressed point records (zandrel_compression.items), in record order. */
typedef struct zandrel_laz_item {
    uint16_t type;    /* 0 BYTE, 6 POINT10, 7 GPSTIME11, 8 RGB12, 9 WAVEPACKET13, 10 POINT14,
                         11 RGB14, 12 RGBNIR14, 13 WAVEPACKET14, 14 BYTE14 */
    uint16_t size;    /* its bytes in the record */
    uint16_t version; /* the version of its compression scheme */
    const char* name; /* "POINT10", ..., or "unknown" */
} zandrel_laz_item;

/* How the point records of a compressed (LAZ) file are compressed: the "laszip encoded" record
 * 22204, read and checked against the header. */
typedef struct zandrel_compression {
    uint16_t compressor;   /* 1 pointwise unchunked, 2 pointwise chunked, 3 layered */
    uint16_t coder;        /* 0: arithmetic */
    uint8_t version_major; /* of the software that wrote it */
    uint8_t version_minor;
    uint16_t version_revision;
    uint32_t options;
    uint32_t chunk_size;         /* points per chunk; 0xFFFFFFFF: variable, in the chunk table */
    int64_t special_evlr_count;  /* -1 when unused */
    int64_t special_evlr_offset; /* -1 when unused */
    uint32_t item_count;         /* as the record states it */
    uint32_t items_listed;       /* those in `items`: at most 16, and what the record holds */
    const zandrel_laz_item* items;
    int status;       /* ZANDREL_OK when the records can be recounted as far as the
                         record tells, else ZANDREL_E_LAZ_UNSUPPORTED or
                         ZANDREL_E_LAZ_INVALID (also when the record is missing) */
    char detail[160]; /* why not, e.g. "items of version 1 are not supported" */
} zandrel_compression;

/* How the point records are compressed; NULL when they are not (point format without bit 7 or
 * 6). A compressed file is described whatever its compression, also one that no recount can
 * read. */
ZANDREL_API const zandrel_compression*
zandrel_description_compression(const zandrel_description* d);

/* Conformance check ------------------------------------------------------------------------
 *
 * zandrel_check tells whether a LAS or LAZ file conforms to the standard it claims, rule by rule:
 * the header, VLR and EVLR rules (ids H01 to H43), the rules of each point record (P01 to P15),
 * the rules of a cloud-optimised (COPC) file (C01 to C13) when the file is one, and on request
 * the rules of the USGS lidar base delivery profile (L01 to L11). The point rules
 * run in the one pass over the records that also recounts them: H19, H20 and H21 are the
 * recount's comparisons, as zandrel_plan_rebuild makes them. Compressed records are decoded on
 * up to `threads` threads, only the layers that the rules to run need.
 */

/* Only what needs no point record: no recount, no P rules, no C10-C13. */
#define ZANDREL_CHECK_QUICK 4u
#define ZANDREL_CHECK_LBS 8u /* the L rules of the USGS delivery profile as well */

#define ZANDREL_SEVERITY_ERROR 1   /* the file breaks a "shall" of the standard */
#define ZANDREL_SEVERITY_WARNING 2 /* legal, but suspect, deprecated or against a "should" */

/* The rule sets that a check applied (zandrel_check_report.profiles). */
#define ZANDREL_PROFILE_LAS 1u  /* the H and P rules: always */
#define ZANDREL_PROFILE_COPC 2u /* the C rules: the file is a COPC file */
#define ZANDREL_PROFILE_LBS 4u  /* the L rules: ZANDREL_CHECK_LBS */

#define ZANDREL_E_RULE (-30)      /* no rule has the id given */
#define ZANDREL_E_TOO_LARGE (-31) /* more than a check holds (the entries of a COPC hierarchy) */

/* One rule of the table. */
typedef struct zandrel_rule {
    const char* id;    /* "C01" ... "P15" */
    int severity;      /* ZANDREL_SEVERITY_ */
    const char* title; /* what it finds, e.g. "return number above number of returns" */
    const char* unit;  /* what a finding's count counts: "point", "pulse", "record", "entry",
                          "field", or "file" for a rule about the file as a whole */
} zandrel_rule;

/* The table of rules in the order of their ids; `count` (which may be NULL) gets its length.
 * The table is static: never free it. */
ZANDREL_API const zandrel_rule* zandrel_rules(uint32_t* count);

/* A rule that fired. */
typedef struct zandrel_finding {
    char id[4];           /* "P03" */
    int severity;         /* ZANDREL_SEVERITY_ */
    uint64_t count;       /* points (P rules, C10, C11, L03, L05, L06; P14 counts pulses),
                             else the records, entries or fields at fault; 1 for a rule about
                             the file as a whole (the rule's unit says which) */
    uint64_t first_point; /* 0-based index of the first point at fault, or UINT64_MAX */
    char message[160];    /* e.g. "legacy point count 1000, must be 0 for point format 6" */
} zandrel_finding;

/* What a check found. */
typedef struct zandrel_check_report {
    int status;        /* what zandrel_check returned */
    char detail[160];  /* why the file could not be checked, when the library says more
                          than zandrel_strerror; else empty */
    unsigned profiles; /* ZANDREL_PROFILE_ bits */
    int quick;         /* 1 when made with ZANDREL_CHECK_QUICK */
    uint32_t errors;   /* findings of severity error */
    uint32_t warnings; /* findings of severity warning */
    uint32_t finding_count;
    const zandrel_finding* findings; /* in the order of their ids */
    zandrel_header header;  /* the header as read: its fields as stored, those that the file's
                               version lacks 0 (also of a file that breaks H rules) */
    zandrel_counts records; /* the recount; all 0 with ZANDREL_CHECK_QUICK or no point pass */
    int compressed;         /* 1 when the point records are compressed (LAZ) */
} zandrel_check_report;

/* Checks `filename` against the rules, less the `ignore_count` rules whose ids `ignore` lists
 * (ZANDREL_E_RULE for an id that no rule has). `flags`: ZANDREL_CHECK_QUICK, ZANDREL_CHECK_LBS.
 * ZANDREL_OK when the file could be checked, whatever the rules found (a file that is not LAS at
 * all fires H01); otherwise the code of why not (the file cannot be opened or read, compressed
 * records of a kind that is not read or damaged, ...), and the report lists the rules that could
 * be checked before. `*out` gets a report that zandrel_check_free releases, whatever the status
 * (NULL only with ZANDREL_E_ARGUMENT, ZANDREL_E_RULE and ZANDREL_E_NO_MEMORY). Reads the file
 * through one read-only open; holds a few MiB a thread whatever the file claims, and 32 bytes for
 * each entry of a COPC hierarchy (at most 524288, else ZANDREL_E_TOO_LARGE). */
ZANDREL_API int zandrel_check(const char* filename, unsigned flags, unsigned threads,
                              const char* const* ignore, uint32_t ignore_count,
                              zandrel_check_report** out);
/* Releases a report; NULL is allowed. */
ZANDREL_API void zandrel_check_free(zandrel_check_report* report);


/* Statistics ---------------------------------------------------------------------------------
 *
 * zandrel_stats tells what is in a LAS or LAZ file's point records, from one pass over them:
 * the classes with their flags, the return matrix, the ranges of the attributes, the GPS time
 * (as UTC dates for standard GPS time) and the point density on a grid. Counts are of the
 * records read, as the recount counts them. Compressed records are decoded on up to `threads`
 * threads, only the layers the figures need (every one but NIR, waveform and extra bytes).
 *
 * The density grid's cells are c x c in the horizontal unit of the file's coordinate system,
 * from the least X and Y of the records: cell (floor((x - min x) / c), floor((y - min y) / c)).
 * Its memory is bounded (32 MiB of counts): a grid that would take more is made with the least
 * whole multiple of c that fits, and the report gives both. Withheld points are left out of the
 * density unless ZANDREL_STATS_WITHHELD is given. When the header's bounds are not the records'
 * bounds, the records are read a second time for the grid alone.
 */

#define ZANDREL_STATS_WITHHELD 1u /* withheld points count in the density */

/* The horizontal unit of a coordinate system (zandrel_stats_report.unit). */
#define ZANDREL_UNIT_UNKNOWN 0
#define ZANDREL_UNIT_METRE 1
#define ZANDREL_UNIT_FOOT 2    /* international foot */
#define ZANDREL_UNIT_US_FOOT 3 /* US survey foot */
#define ZANDREL_UNIT_DEGREE 4

/* How a file stores its GPS times (zandrel_stats_report.gps_encoding). */
#define ZANDREL_GPS_WEEK 0              /* seconds from the start of a GPS week */
#define ZANDREL_GPS_ADJUSTED_STANDARD 1 /* standard GPS seconds minus 10^9 */
#define ZANDREL_GPS_OFFSET 2            /* LAS 1.5: standard GPS seconds minus 10^6 x offset */
#define ZANDREL_GPS_INVALID 3           /* LAS 1.5: time offset flag without standard time */

/* How many points of a class (or of all) carry each flag. */
typedef struct zandrel_class_count {
    uint64_t count;
    uint64_t synthetic;
    uint64_t keypoint;
    uint64_t withheld;
    uint64_t overlap; /* formats 6 to 10 only (in 0 to 5 overlap is class 12) */
} zandrel_class_count;

typedef struct zandrel_stats_report {
    int status;       /* what zandrel_stats returned */
    char detail[160]; /* why the file could not be read, when the library says more */
    zandrel_header header;
    int compressed;
    uint8_t point_format; /* without the compression bits */
    uint64_t points;      /* records read */
    /* classes[v]: class value v (0 to 31 in formats 0 to 5, byte 16 in 6 to 10) */
    zandrel_class_count classes[256];
    zandrel_class_count flags; /* the flags over all points (count = points) */
    /* returns[r][n]: points of return number r and number of returns n (0 to 7 in formats 0
     * to 5, 0 to 15 in 6 to 10) */
    uint64_t returns[16][16];
    uint64_t by_return[15]; /* points of return number 1 to 15 */
    /* The ranges, when points > 0. */
    uint16_t intensity_min, intensity_max;
    double scan_angle_min, scan_angle_max; /* degrees: the rank (0-5), or 0.006 x the angle */
    uint8_t user_data_min, user_data_max;
    uint16_t point_source_min, point_source_max;
    uint32_t point_source_distinct;
    int has_channels;             /* formats 6 to 10 */
    uint64_t scanner_channel[4];  /* points of each scanner channel */
    int has_rgb;                  /* formats with colour */
    uint16_t rgb_min[3], rgb_max[3];
    double min[3], max[3]; /* scaled X, Y, Z of the records (0 without points) */
    /* GPS time, in formats that have it */
    int has_gps;
    int gps_encoding;     /* ZANDREL_GPS_ */
    uint16_t time_offset; /* LAS 1.5 */
    int gps_any;          /* some time is finite: gps_min and gps_max hold */
    double gps_min, gps_max;
    int gps_nonzero_any; /* some finite time is not 0 */
    double gps_min_nonzero, gps_max_nonzero;
    /* The non-zero extremes as text: "2014-05-03T18:36:44.534Z" (UTC, standard encodings; an
     * inserted leap second shows as :60), "Tue 13:22:05.120" (week time), else "" */
    char gps_min_text[32], gps_max_text[32];
    /* Density */
    int unit;              /* ZANDREL_UNIT_ of the coordinate system */
    int has_density;       /* the grid was counted (points, and coordinates that scale) */
    int coarsened;         /* the cell asked for would have passed the grid's memory */
    double cell_requested; /* the cell asked for */
    double cell;           /* the cell used */
    uint64_t cells;        /* occupied cells */
    uint64_t density_points;        /* points in the grid (not withheld, unless asked) */
    uint64_t density_first_returns; /* of those, return number 1 */
    double points_per_cell_mean, points_per_cell_median;
    double density_all;   /* density_points / (cells x cell^2) */
    double density_first; /* density_first_returns / (cells x cell^2): pulses */
} zandrel_stats_report;

/* The statistics of `filename` with a density grid of cell `cell` (above 0, finite: else
 * ZANDREL_E_ARGUMENT). `flags`: ZANDREL_STATS_WITHHELD. `*out` gets a report that
 * zandrel_stats_free releases, whatever the status (NULL only with ZANDREL_E_ARGUMENT and
 * ZANDREL_E_NO_MEMORY); on an error its header is what could be read. Reads the file through
 * one read-only open; holds a few MiB a thread and at most 32 MiB of grid. */
ZANDREL_API int zandrel_stats(const char* filename, unsigned flags, unsigned threads, double cell,
                              zandrel_stats_report** out);
/* Releases a report; NULL is allowed. */
ZANDREL_API void zandrel_stats_free(zandrel_stats_report* report);

/* The name of class `value` in the class table of point format `point_format` ("ground", "rail",
 * "reserved", "user definable"); formats 0 to 5 have classes 0 to 31. The text is static. */
ZANDREL_API const char* zandrel_class_name(unsigned point_format, unsigned value);

/* zandrel_check and zandrel_stats of one file in one pass over its records (one decode of a
 * compressed file): `*check` and `*stats` get what each call would give (both released by their
 * own free call). The status is zandrel_check's; ZANDREL_CHECK_QUICK is ignored (the
 * statistics need the points). */
ZANDREL_API int zandrel_check_stats(const char* filename, unsigned check_flags,
                                    unsigned stats_flags, unsigned threads,
                                    const char* const* ignore, uint32_t ignore_count, double cell,
                                    zandrel_check_report** check, zandrel_stats_report** stats);

#ifdef __cplusplus
}
#endif

#endif /* ZANDREL_LIDAR_H */
