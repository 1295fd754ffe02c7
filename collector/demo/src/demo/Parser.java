package demo;

final class Parser {
    private Parser() {}

    static int parse(String text) {
        int value = 0;
        for (int i = 0; i < text.length(); i++) value = value * 10 + digit(text.charAt(i));
        return value;
    }

    static int digit(char c) {
        if (c < '0' || c > '9') throw new IllegalArgumentException("not a digit: " + c);  // the throw
        return c - '0';
    }
}
