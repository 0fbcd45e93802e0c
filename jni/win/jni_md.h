/* Machine-dependent JNI types for 64-bit Windows (the JDK here ships only the Linux one). */
#ifndef TOLO_JNI_MD_WINDOWS_H
#define TOLO_JNI_MD_WINDOWS_H

#ifndef JNIEXPORT
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
