// Writes JSON on stdout, exactly the bytes a pipeline reads, and exits with status 3.
public class Json {
    static String item(int i) {
        return "{\"id\":" + i + ",\"name\":\"n" + i + "\"}";
    }

    public static void main(String[] args) {
        StringBuilder sb = new StringBuilder("[");
        for (int i = 0; i < 5; i++) sb.append(i > 0 ? "," : "").append(item(i));
        System.out.print(sb.append("]\n"));
        // What the launcher tells the agent is no part of the program's environment (nor of its
        // children's).
        if (System.getenv("ZEV_LOG") != null) System.out.print("ZEV_LOG=" + System.getenv("ZEV_LOG") + "\n");
        System.out.flush();
        System.exit(3);
    }
}
