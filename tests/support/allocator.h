#pragma once
// ENGRAM_ALLOCATOR_REPLACED is defined in a sanitizer build, whose allocator keeps freed memory
// on purpose (quarantine, shadow): there a process's resident size says nothing about whether
// our code gave memory back.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGRAM_ALLOCATOR_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ENGRAM_ALLOCATOR_REPLACED 1
#endif
#endif
