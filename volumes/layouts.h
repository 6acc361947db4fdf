// SPDX-License-Identifier: MIT
// The on-disk structures the volumes library reads and writes, each field named once at its
// place on disk. Every field is an array of bytes (or one byte), so a structure has no padding
// and no alignment, and its numbers are read through Little16/32/64: the byte order stays
// explicit and the same on any host. A parser views a sector through View<Layout>; the
// static_asserts pin each offset to the format's documentation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Little-endian fields, as every on-disk structure here stores its numbers.
inline uint16_t Little16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
inline uint32_t Little32(const uint8_t* bytes) {
  return Little16(bytes) | static_cast<uint32_t>(Little16(bytes + 2)) << 16;
}
inline uint64_t Little64(const uint8_t* bytes) {
  return Little32(bytes) | static_cast<uint64_t>(Little32(bytes + 4)) << 32;
}

// A structure of these layouts over bytes read from a disk.
template <typename Layout>
const Layout& View(const uint8_t* bytes) {
  return *reinterpret_cast<const Layout*>(bytes);
}

// The smallest sector any of these file systems or tables uses, and the size of every boot
// sector and MBR: the part of a larger sector the structures below describe.
constexpr unsigned BootSectorBytes = 512;
// The largest logical sector any of them allows.
constexpr unsigned MostSectorBytes = 4096;

inline bool IsPowerOfTwo(unsigned value) { return value != 0 && (value & (value - 1)) == 0; }
// A logical sector size any of them allows: a power of two from 512 to 4096.
inline bool IsSectorSize(unsigned bytes) {
  return bytes >= BootSectorBytes && bytes <= MostSectorBytes && IsPowerOfTwo(bytes);
}

// 55h AAh in the last two bytes of the first 512: a boot sector, or a sector 0 with an MBR.
struct BootSignatureField {
  uint8_t Padding[510];
  uint8_t Signature[2];
};
constexpr uint8_t BootSignatureBytes[2] = {0x55, 0xAA};
inline bool HasBootSignature(const uint8_t* sector) {
  const uint8_t* signature = View<BootSignatureField>(sector).Signature;
  return signature[0] == BootSignatureBytes[0] && signature[1] == BootSignatureBytes[1];
}

// FAT12/16/32: the BIOS parameter block, then on FAT32 its own fields, then the extended boot
// record, as FAT volumes lay them out.
namespace fat {

// The two jumps a FAT boot sector may start with: EB xx 90 (short) or E9 xx xx (near).
constexpr uint8_t ShortJump = 0xEB, NearJump = 0xE9;

struct BiosParameterBlock {
  uint8_t Jump[3];
  uint8_t OemName[8];
  uint8_t BytesPerSector[2];
  uint8_t SectorsPerCluster;
  uint8_t ReservedSectors[2];
  uint8_t Fats;
  uint8_t RootEntries[2];     // 0 on FAT32
  uint8_t TotalSectors16[2];  // 0 when TotalSectors32 holds the count
  uint8_t Media;
  uint8_t FatSectors16[2];  // 0 on FAT32
  uint8_t SectorsPerTrack[2];
  uint8_t Heads[2];
  uint8_t HiddenSectors[4];
  uint8_t TotalSectors32[4];
};
static_assert(offsetof(BiosParameterBlock, BytesPerSector) == 11 && offsetof(BiosParameterBlock, RootEntries) == 17 &&
              offsetof(BiosParameterBlock, FatSectors16) == 22 && sizeof(BiosParameterBlock) == 36);

// Each root directory entry's size, for the sectors the FAT12/16 root takes.
constexpr unsigned DirectoryEntryBytes = 32;

// A directory entry, as the root directory holds them: the volume's label is the entry whose
// attributes say volume ID and not directory, with no cluster of its own; long-name entries
// have all four low attributes set.
struct DirectoryEntry {
  uint8_t Name[11];  // first byte 00h: no entry from here on; E5h: a deleted one
  uint8_t Attributes;
  uint8_t Reserved[8];
  uint8_t FirstClusterHigh[2];
  uint8_t Times[4];
  uint8_t FirstClusterLow[2];
  uint8_t FileSize[4];
};
static_assert(offsetof(DirectoryEntry, Attributes) == 11 && offsetof(DirectoryEntry, FirstClusterHigh) == 20 &&
              offsetof(DirectoryEntry, FirstClusterLow) == 26 && sizeof(DirectoryEntry) == DirectoryEntryBytes);
constexpr uint8_t EndOfDirectory = 0x00, DeletedEntry = 0xE5;
// A name's first byte E5h is stored as 05h, since E5h marks a deleted entry.
constexpr uint8_t StoredE5 = 0x05;
constexpr uint8_t VolumeIdAttribute = 0x08, DirectoryAttribute = 0x10, LongNameAttributes = 0x0F;
// The label a volume without one carries in its boot sector.
constexpr char NoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
// FAT32's entries: 28 bits of cluster number, and from FFFFFF8h on the chain's end.
constexpr uint32_t Fat32ClusterMask = 0x0FFFFFFF, Fat32EndOfChain = 0x0FFFFFF8;
// The first cluster number of the data region, and the most entries a directory may hold.
constexpr uint32_t FirstDataCluster = 2;
constexpr unsigned MostDirectoryEntries = 65536;

// 28h: drive, flags, signature and serial only; 29h: the label and type follow.
constexpr uint8_t ShortExtendedSignature = 0x28, ExtendedSignature = 0x29;

struct ExtendedBootRecord {
  uint8_t DriveNumber;
  uint8_t Flags;  // the dirty flags a driver sets while the volume is mounted
  uint8_t Signature;
  uint8_t SerialNumber[4];
  uint8_t VolumeLabel[11];    // where Signature is 29h
  uint8_t FileSystemType[8];  // where Signature is 29h
};
static_assert(offsetof(ExtendedBootRecord, SerialNumber) == 3 && offsetof(ExtendedBootRecord, VolumeLabel) == 7 &&
              offsetof(ExtendedBootRecord, FileSystemType) == 18 && sizeof(ExtendedBootRecord) == 26);

// FAT12 and FAT16: the extended record straight after the BPB.
struct Fat16BootSector {
  BiosParameterBlock Bpb;
  ExtendedBootRecord Extended;
};
static_assert(offsetof(Fat16BootSector, Extended) == 0x24);

struct Fat32BootSector {
  BiosParameterBlock Bpb;
  uint8_t FatSectors32[4];
  uint8_t ExtendedFlags[2];
  uint8_t Version[2];
  uint8_t RootCluster[4];
  uint8_t InfoSector[2];
  uint8_t BackupBootSector[2];  // FFFFh or 0 where there is none
  uint8_t Reserved[12];
  ExtendedBootRecord Extended;
};
static_assert(offsetof(Fat32BootSector, FatSectors32) == 36 && offsetof(Fat32BootSector, BackupBootSector) == 50 &&
              offsetof(Fat32BootSector, Extended) == 0x40);

// Where the extended boot record lies: after FAT32's own fields on FAT32, whose 16-bit FAT size
// is 0, and straight after the BPB on FAT12 and FAT16.
inline unsigned ExtendedRecordOffset(const uint8_t* sector) {
  const uint8_t* fatSectors16 = View<BiosParameterBlock>(sector).FatSectors16;
  return (fatSectors16[0] | fatSectors16[1]) == 0 ? offsetof(Fat32BootSector, Extended)
                                                  : offsetof(Fat16BootSector, Extended);
}
// True when the boot sector has an extended boot record, signature 28h or 29h: formatted by DOS
// 4.0 or later, so that it has a serial. Before that, those bytes are boot code.
inline bool HasExtendedBootRecord(const uint8_t* sector) {
  static_assert((ShortExtendedSignature | 1) == ExtendedSignature, "one test takes both signatures");
  return (sector[ExtendedRecordOffset(sector) + offsetof(ExtendedBootRecord, Signature)] | 1) == ExtendedSignature;
}

// No backup boot sector.
constexpr uint16_t NoBackupSector = 0xFFFF;
// The cluster counts below which a volume is FAT12, then FAT16; from there on FAT32.
constexpr uint64_t LeastFat16Clusters = 4085, LeastFat32Clusters = 65525;

}  // namespace fat

// exFAT: the main boot region (sectors 0-11) and its backup (12-23), each a boot sector, eight
// extended boot sectors, an OEM parameter sector, a reserved one, and a checksum sector full of
// the 32-bit checksum of the eleven before it.
namespace exfat {

struct BootSector {
  uint8_t Jump[3];            // EB 76 90
  uint8_t FileSystemName[8];  // "EXFAT   "
  uint8_t MustBeZero[53];     // where FAT keeps its BPB
  uint8_t PartitionOffset[8];
  uint8_t VolumeLength[8];  // in sectors
  uint8_t FatOffset[4];
  uint8_t FatLength[4];
  uint8_t ClusterHeapOffset[4];
  uint8_t ClusterCount[4];
  uint8_t FirstClusterOfRootDirectory[4];
  uint8_t VolumeSerialNumber[4];
  uint8_t RevisionMinor;
  uint8_t RevisionMajor;
  uint8_t VolumeFlags[2];  // rewritten by a driver, outside the checksum
  uint8_t BytesPerSectorShift;
  uint8_t SectorsPerClusterShift;
  uint8_t NumberOfFats;
  uint8_t DriveSelect;
  uint8_t PercentInUse;  // rewritten by a driver, outside the checksum
  uint8_t Reserved[7];
  uint8_t BootCode[390];
  uint8_t BootSignature[2];
};
static_assert(offsetof(BootSector, MustBeZero) == 11 && offsetof(BootSector, VolumeLength) == 72 &&
              offsetof(BootSector, VolumeSerialNumber) == 100 && offsetof(BootSector, RevisionMajor) == 105 &&
              offsetof(BootSector, VolumeFlags) == 106 && offsetof(BootSector, BytesPerSectorShift) == 108 &&
              offsetof(BootSector, PercentInUse) == 112 && sizeof(BootSector) == BootSectorBytes);

// The jump and name that open every exFAT boot sector.
constexpr uint8_t JumpAndName[11] = {0xEB, 0x76, 0x90, 'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '};

// A boot region, in sectors from its first: the sectors the checksum covers come first, then the
// checksum sector, which repeats the checksum in every one of its ChecksumEntry fields.
constexpr unsigned RegionSectors = 12, ChecksummedSectors = 11, ChecksumSector = 11;
// Where each region starts, in sectors from the volume's first.
constexpr unsigned MainRegion = 0, BackupRegion = 12;
struct ChecksumEntry {
  uint8_t Checksum[4];
};

// The sector-size and cluster-size shifts the format allows, the one revision read, the smallest
// volume (1 MiB) and the FAT counts.
constexpr unsigned LeastSectorShift = 9, MostSectorShift = 12, MostClusterShift = 25, LeastVolumeShift = 20;
constexpr uint8_t Revision = 1;
// The FATs begin past both boot regions.
constexpr unsigned LeastFatOffset = 24;

// A directory entry: its type (00h: no entry from here on), then what that type holds. The
// volume label's entry (83h) holds up to 11 UTF-16 characters.
constexpr unsigned DirectoryEntryBytes = 32;
struct VolumeLabelEntry {
  uint8_t EntryType;
  uint8_t CharacterCount;
  uint8_t VolumeLabel[22];
  uint8_t Reserved[8];
};
static_assert(offsetof(VolumeLabelEntry, VolumeLabel) == 2 && sizeof(VolumeLabelEntry) == DirectoryEntryBytes);
constexpr uint8_t EndOfDirectory = 0x00, VolumeLabelType = 0x83;
constexpr unsigned MostLabelCharacters = 11;
// FAT entries are 32 bits; the cluster heap's first cluster is number 2; a directory holds at
// most 256 MiB of entries, and no more than this many are read for its label.
constexpr unsigned FatEntryBytes = 4;
constexpr uint32_t FirstCluster = 2;
constexpr unsigned MostDirectoryEntries = 65536;

}  // namespace exfat

// NTFS: the boot sector keeps FAT's BPB shape, with zeros where FAT has its counts, then its own
// 64-bit fields. Offsets as the NTFS documentation (and ntfs-3g's layout.h) gives them.
namespace ntfs {

struct BootSector {
  uint8_t Jump[3];
  uint8_t OemId[8];  // "NTFS    "
  uint8_t BytesPerSector[2];
  uint8_t SectorsPerCluster;   // a power of two up to 128, or 256 minus the cluster's shift
  uint8_t ReservedSectors[2];  // zero
  uint8_t Fats;                // zero
  uint8_t RootEntries[2];      // zero
  uint8_t TotalSectors16[2];   // zero
  uint8_t Media;
  uint8_t FatSectors16[2];  // zero
  uint8_t SectorsPerTrack[2];
  uint8_t Heads[2];
  uint8_t HiddenSectors[4];
  uint8_t TotalSectors32[4];  // zero
  uint8_t Unused[4];
  uint8_t TotalSectors[8];  // the boot sector's copy lies in the sector after these
  uint8_t MftCluster[8];
  uint8_t MftMirrorCluster[8];
  uint8_t ClustersPerMftRecord;
  uint8_t Reserved1[3];
  uint8_t ClustersPerIndexBlock;
  uint8_t Reserved2[3];
  uint8_t SerialNumber[8];  // DOS-style tools show, and change, the low 32 bits
  uint8_t Checksum[4];
  uint8_t BootCode[426];
  uint8_t BootSignature[2];
};
static_assert(offsetof(BootSector, ReservedSectors) == 14 && offsetof(BootSector, TotalSectors32) == 32 &&
              offsetof(BootSector, TotalSectors) == 40 && offsetof(BootSector, MftCluster) == 48 &&
              offsetof(BootSector, SerialNumber) == 72 && sizeof(BootSector) == BootSectorBytes);

constexpr char OemId[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
// SectorsPerCluster above this is 256 minus the cluster's shift; shifts up to 12 are read.
constexpr unsigned MostPlainSectorsPerCluster = 0x80, ShiftCodeBase = 256, MostClusterShift = 12;

// An MFT record: "FILE", where its update sequence lies, then its attributes from
// FirstAttribute on, each starting with its type and length, until the type EndOfAttributes.
// The last two bytes of every 512 of the record are kept in the update sequence's array, and the
// sequence number stands in their place on disk.
struct FileRecordHeader {
  uint8_t Magic[4];  // "FILE"
  uint8_t UpdateSequenceOffset[2];
  uint8_t UpdateSequenceCount[2];  // the sequence number and one entry for each 512 bytes
  uint8_t LogSequence[8];
  uint8_t SequenceNumber[2];
  uint8_t LinkCount[2];
  uint8_t FirstAttribute[2];
  uint8_t Flags[2];
  uint8_t BytesInUse[4];
  uint8_t BytesAllocated[4];
};
static_assert(offsetof(FileRecordHeader, UpdateSequenceOffset) == 4 &&
              offsetof(FileRecordHeader, FirstAttribute) == 20 && offsetof(FileRecordHeader, BytesAllocated) == 28 &&
              sizeof(FileRecordHeader) == 32);
constexpr char FileRecordMagic[4] = {'F', 'I', 'L', 'E'};
constexpr unsigned UpdateSequenceStride = 512;

struct ResidentAttributeHeader {
  uint8_t Type[4];
  uint8_t Length[4];
  uint8_t NonResident;
  uint8_t NameLength;
  uint8_t NameOffset[2];
  uint8_t Flags[2];
  uint8_t Instance[2];
  uint8_t ValueLength[4];
  uint8_t ValueOffset[2];
  uint8_t IndexedFlag;
  uint8_t Padding;
};
static_assert(offsetof(ResidentAttributeHeader, NonResident) == 8 &&
              offsetof(ResidentAttributeHeader, ValueLength) == 16 &&
              offsetof(ResidentAttributeHeader, ValueOffset) == 20 && sizeof(ResidentAttributeHeader) == 24);
constexpr uint32_t EndOfAttributes = 0xFFFFFFFF, VolumeNameType = 0x60;
// $Volume, whose $VOLUME_NAME attribute is the label (UTF-16), is the MFT's record 3, among the
// first records the MFT keeps together at its start.
constexpr unsigned VolumeRecord = 3;
// ClustersPerMftRecord above this is negative: the record is 2 to the minus that many bytes.
constexpr uint8_t MostPlainClustersPerRecord = 0x7F;
constexpr unsigned LeastRecordBytes = 256, MostRecordBytes = 65536;

}  // namespace ntfs

// The MBR in sector 0: four partition entries ahead of the boot signature.
namespace mbr {

struct Entry {
  uint8_t BootIndicator;  // 0, or 80h for the active partition
  uint8_t FirstChs[3];
  uint8_t Type;  // 0 for an empty slot
  uint8_t LastChs[3];
  uint8_t FirstLba[4];
  uint8_t Sectors[4];
};
static_assert(offsetof(Entry, Type) == 4 && offsetof(Entry, FirstLba) == 8 && sizeof(Entry) == 16);

constexpr unsigned EntryCount = 4;
struct Sector {
  uint8_t BootCode[446];
  Entry Entries[EntryCount];
  uint8_t BootSignature[2];
};
static_assert(offsetof(Sector, Entries) == 446 && sizeof(Sector) == BootSectorBytes);

constexpr uint8_t Inactive = 0x00, Active = 0x80;
// The type of the one entry that stands for a GPT disk.
constexpr uint8_t ProtectiveType = 0xEE;

}  // namespace mbr

// The GPT header (in sector 1, its backup in the disk's last sector) and its entries.
namespace gpt {

struct Header {
  uint8_t Signature[8];  // "EFI PART"
  uint8_t Revision[4];
  uint8_t HeaderSize[4];
  uint8_t HeaderCrc[4];  // over HeaderSize bytes, with this field zero
  uint8_t Reserved[4];
  uint8_t MyLba[8];
  uint8_t AlternateLba[8];
  uint8_t FirstUsableLba[8];
  uint8_t LastUsableLba[8];
  uint8_t DiskGuid[16];
  uint8_t EntriesLba[8];
  uint8_t EntryCount[4];
  uint8_t EntrySize[4];
  uint8_t EntriesCrc[4];
};
// The fields up to EntriesCrc; a header may be longer, up to its sector.
static_assert(offsetof(Header, HeaderCrc) == 16 && offsetof(Header, MyLba) == 24 &&
              offsetof(Header, FirstUsableLba) == 40 && offsetof(Header, EntriesLba) == 72 &&
              offsetof(Header, EntriesCrc) == 88 && sizeof(Header) == 92);
constexpr char Signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// The sector the primary header is in.
constexpr uint64_t PrimaryLba = 1;

struct Entry {
  uint8_t TypeGuid[16];  // all zeros for an unused entry
  uint8_t PartitionGuid[16];
  uint8_t FirstLba[8];
  uint8_t LastLba[8];  // inclusive
  uint8_t Attributes[8];
  uint8_t Name[72];
};
// The only entry size the kernel reads.
static_assert(offsetof(Entry, FirstLba) == 32 && offsetof(Entry, LastLba) == 40 && sizeof(Entry) == 128);

// A GUID's first three groups are stored least significant first, the last two as bytes.
struct Guid {
  uint8_t Data1[4];
  uint8_t Data2[2];
  uint8_t Data3[2];
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

}  // namespace gpt
