// File transfer in the page: the sending client and the receiver.
export function setupFileTransfer(getFileChannel) {
  void getFileChannel;
}
