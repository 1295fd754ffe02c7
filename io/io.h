// Socket-channel and console natives served to the Java side.
#pragma once

#include <cstdio>
#include <iostream>
#include <vector>

#include <jni.h>

void ioPrint(JNIEnv* env, jstring text, FILE* stream);

extern "C" {
JNIEXPORT void JNICALL Java_java_zev_io__1IO_out(JNIEnv*, jclass, jstring);
JNIEXPORT void JNICALL Java_java_zev_io__1IO_err(JNIEnv*, jclass, jstring);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_open0(JNIEnv*, jclass, jstring, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_read0(JNIEnv*, jclass, jint, jbyteArray,
                                                             jint, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_write0(JNIEnv*, jclass, jint, jbyteArray,
                                                              jint, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_flush0(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_close0(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_in_1avail0(JNIEnv*, jclass, jint);
}
