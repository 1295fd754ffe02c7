import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

// A peer that is not a collector: it takes connections and never answers. Writes its port to
// the file named by its argument.
public class SilentPeer {
    public static void main(String[] args) throws Exception {
        try (ServerSocket server = new ServerSocket(0)) {
            Path tmp = Path.of(args[0] + ".tmp");
            Files.writeString(tmp, server.getLocalPort() + "\n");
            Files.move(tmp, Path.of(args[0]));
            List<Socket> held = new ArrayList<>();
            while (true) held.add(server.accept());
        }
    }
}
