package benchagent;

import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.instrument.ClassFileTransformer;
import java.lang.instrument.Instrumentation;
import java.net.Socket;
import java.security.ProtectionDomain;

/**
 * What a user would write instead of a native agent: a -javaagent whose transformer sends
 * every class's name and bytes to the collector and leaves the class as it is. It speaks the
 * native agent's wire (handshake, configuration, one registration message per class) so the
 * same collector serves both. Agent argument: HOST:PORT[:CLIENTNAME].
 */
public final class SendingTransformer implements ClassFileTransformer {
  private static final int MAGIC = 0x03A71BE0;

  private final DataOutputStream out;
  private boolean sending; // guarded by this: a class loaded while a message is written
  private boolean failed;  // guarded by this

  private SendingTransformer(DataOutputStream out) {
    this.out = out;
  }

  public static void premain(String args, Instrumentation inst) throws IOException {
    String[] parts = (args == null ? "" : args).split(":");
    if (parts.length < 2) {
      throw new IllegalArgumentException("agent argument must be HOST:PORT[:CLIENTNAME]");
    }
    Socket socket = new Socket(parts[0], Integer.parseInt(parts[1]));
    socket.setTcpNoDelay(true);
    DataOutputStream out =
        new DataOutputStream(new BufferedOutputStream(socket.getOutputStream(), 1 << 16));
    DataInputStream in = new DataInputStream(socket.getInputStream());
    out.writeInt(MAGIC);
    out.writeUTF(parts.length > 2 ? parts[2] : "javaagent");
    out.writeByte(0);
    out.flush();
    in.readInt(); // host id
    readConfiguration(in);

    final SendingTransformer transformer = new SendingTransformer(out);
    Runtime.getRuntime().addShutdownHook(new Thread(transformer::flush, "benchagent-flush"));
    inst.addTransformer(transformer);
  }

  private static void readConfiguration(DataInputStream in) throws IOException {
    for (;;) {
      int command = in.readUnsignedByte();
      switch (command) {
        case 99:
          return;
        case 81: case 83: case 84:
          in.readByte();
          break;
        case 85: case 86: case 87:
          in.readUTF();
          break;
        default:
          throw new IOException("unknown configuration command " + command);
      }
    }
  }

  @Override
  public synchronized byte[] transform(ClassLoader loader, String name, Class<?> redefined,
                                       ProtectionDomain domain, byte[] bytes) {
    if (redefined != null || sending || failed) {
      return null;
    }
    sending = true;
    try {
      out.writeByte(51);
      out.writeUTF(name == null ? "" : name);
      out.writeInt(bytes.length);
      out.write(bytes);
    } catch (IOException e) {
      failed = true;
      System.err.println("benchagent: lost the collector: " + e);
    } finally {
      sending = false;
    }
    return null;
  }

  private synchronized void flush() {
    try {
      out.flush();
    } catch (IOException e) {
      System.err.println("benchagent: lost the collector: " + e);
    }
  }
}
