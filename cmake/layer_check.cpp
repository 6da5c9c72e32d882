// An empty program linked with one whole layer of the service and only the layers below it: the
// link fails when the layer calls a function of a layer above.
int main() { return 0; }
